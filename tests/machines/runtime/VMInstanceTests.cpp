// The state machine of one machine, driven through a fake back end and a hand-moved clock.
#include "FakeBackend.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMNotifications.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <ostream>

using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;

namespace {

// Checks the life of one VMInstance: which states it posts, what it asks of its back end, and what
// happens to its console, address and start time. A table of transitions covers the state changes,
// and separate tests cover deadlines, history, listeners and runs that discard changes. The
// fixture's back ends do nothing by themselves, so a test calls start or stop on the instance and
// then plays the machine's part through completeStart, completeStop or guestPowersOff. Time moves
// when a test advances the fake clock. A finished run is deleted through the event loop, so tests
// that look for its absence deliver the deferred deletes themselves.
VMConfig record(const QString& id = QStringLiteral("dev-box")) {
    VMConfig config;
    config.id = id;
    config.name = QStringLiteral("Dev Box");
    config.cpus = 2;
    config.memoryMB = 1024;
    config.diskGB = 8;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.image = QStringLiteral("debian-13");
    config.user = QStringLiteral("dev");
    config.created = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    return config;
}

// Every state the instance posts, in order, read when the notification arrives.
struct Posts {
    explicit Posts(const VMInstance& instance) {
        // The context object is the receiver, so the connection ends when this Posts is destroyed
        // and the lambda cannot run on a dead one. Sender and receiver share a thread, so the
        // lambda runs during the post and reads the state of that moment, not a later one.
        QObject::connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, &context,
                         [this, &instance](const QString& id) {
                             // The notification object is shared by the whole program, so the id
                             // is kept for the test to check that the post was about this machine.
                             ids << id;
                             states << instance.state().description();
                         });
    }
    QObject context;
    QStringList ids;
    QStringList states;
};

// Manual back ends: nothing happens unless the test says so.
FakeBehaviour manual() {
    FakeBehaviour behaviour;
    // With the three automatic answers off, a start stays in starting and a stop stays in stopping
    // until the test completes it, which makes the states in between observable.
    behaviour.autoStart = false;
    behaviour.powersOffOnRequest = false;
    behaviour.autoStopCompletes = false;
    return behaviour;
}

struct Fixture {
    // This runs after the instance has been built with the factory, which is early enough because
    // a back end is made when a start is asked for.
    Fixture() { backends.behaviour = manual(); }
    FakeScheduler clock;
    FakeBackends backends;
    VMInstance instance{record(), backends.factory(), clock};
    FakeBackend* vm() const { return backends.last(instance.config().id); }

    void toRunning() {
        instance.start();
        vm()->completeStart();
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(instance.state(), VMState::running());
    }
};

} // namespace

// One row per transition: where it starts, what happens, where it ends, what it posted on the way
// and what the back end was asked.
struct Transition {
    const char* name;
    std::function<void(Fixture&)> arrange; // brings the instance to the starting state (posts ignored)
    std::function<void(Fixture&)> act;
    // State descriptions in the order of posting. An empty list demands that nothing was posted,
    // which is how the rows for ignored requests prove that they did nothing.
    QStringList posted;
    QStringList calls; // the back-end calls made during `act`, when it still exists
    // Also true for rows that had no run to begin with, such as StopWhenStoppedDoesNothing: their
    // pointer is null from the start and the same checks hold.
    bool runDropped;   // no back end is left afterwards
};

// Rows print as their names in test listings.
void PrintTo(const Transition& row, std::ostream* out) {
    *out << row.name;
}

class Transitions : public ::testing::TestWithParam<Transition> {};

// Brings the instance to the row's starting state, begins recording, performs the action, and then
// compares the posts, the new back-end calls and what is left of the run.
TEST_P(Transitions, PostEachStateAndAskTheBackEnd) {
    const Transition& row = GetParam();
    Fixture f;
    row.arrange(f);
    // Calls made while arranging are skipped by position. In ForceStopWhileStoppingStopsAtOnce the
    // arranging has already logged "requestStop", so the row expects just "stop".
    const qsizetype before = f.vm() ? f.vm()->calls.size() : 0;
    // A QPointer turns null when the run is deleted, so it can be tested afterwards where a plain
    // pointer would dangle.
    QPointer<FakeBackend> vm = f.vm();
    // Created after arrange, so the posts made on the way to the starting state are not recorded.
    Posts posts(f.instance);
    row.act(f);
    // Read before the dropped run is deleted, so that a row whose run ends still shows its calls.
    const bool hadRun = !vm.isNull();
    const QStringList calls = hadRun ? vm->calls.mid(before) : QStringList();
    // No event loop runs here, so a run handed to deferred deletion would stay alive without this.
    // The null receiver means deferred deletes of any object are delivered.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(posts.states, row.posted);
    for (const QString& id : posts.ids)
        EXPECT_EQ(id, "dev-box");
    // Without a run before the action there was no call list to read, so a row such as
    // StartFromStopped is judged by its posts alone.
    if (hadRun) {
        EXPECT_EQ(calls, row.calls);
    }
    if (row.runDropped) {
        EXPECT_TRUE(vm.isNull());
        EXPECT_EQ(f.vm(), nullptr);
        EXPECT_FALSE(f.instance.hasConsoleInput());
        EXPECT_FALSE(f.instance.startedAt());
    }
}

namespace {
const auto fresh = [](Fixture&) {};
const auto starting = [](Fixture& f) { f.instance.start(); };
const auto running = [](Fixture& f) { f.toRunning(); };
// The manual back end does not answer the request, so the instance is left in stopping with its 30
// second deadline still pending.
const auto stopping = [](Fixture& f) {
    f.toRunning();
    f.instance.stop(30);
};
const auto failed = [](Fixture& f) {
    f.instance.start();
    f.vm()->completeStart(false, "boom");
};
// Emits the back end's own signal, as a run does when the host and not the user pauses it.
const auto paused = [](Fixture& f) {
    f.toRunning();
    emit f.vm()->paused("disk full");
};
// The stop arrives before completeStart, so a row can still let that start succeed or fail while
// the instance is stopping.
const auto stoppingWhileStarting = [](Fixture& f) {
    f.instance.start();
    f.instance.stop(30);
};
} // namespace

// Each row becomes a test of its own, named after the row by the lambda at the end. Names must
// therefore be unique and hold only characters that are valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    StateMachine, Transitions,
    ::testing::Values(
        Transition{"StartFromStopped", fresh, [](Fixture& f) { f.instance.start(); }, {"starting"}, {}, false},
        Transition{"StartFromFailed", failed, [](Fixture& f) { f.instance.start(); }, {"starting"}, {}, false},
        Transition{"StartWhileStartingDoesNothing", starting, [](Fixture& f) { f.instance.start(); }, {}, {},
                   false},
        Transition{"StartWhileRunningDoesNothing", running, [](Fixture& f) { f.instance.start(); }, {}, {}, false},
        Transition{"StartWhileStoppingDoesNothing", stopping, [](Fixture& f) { f.instance.start(); }, {}, {},
                   false},
        Transition{"ConfigurationFails",
                   [](Fixture& f) { f.backends.behaviour.configureError = "disk.img: No such file or directory"; },
                   [](Fixture& f) { f.instance.start(); },
                   {"failed: disk.img: No such file or directory"},
                   {},
                   true},
        Transition{"StartCompletes", starting, [](Fixture& f) { f.vm()->completeStart(); }, {"running"}, {},
                   false},
        Transition{"StartFails", starting, [](Fixture& f) { f.vm()->completeStart(false, "no firmware"); },
                   {"failed: no firmware"}, {}, true},
        Transition{"StopWhileRunning", running, [](Fixture& f) { f.instance.stop(30); }, {"stopping"},
                   {"requestStop"}, false},
        Transition{"StopWhileStarting", starting, [](Fixture& f) { f.instance.stop(30); }, {"stopping"},
                   {"requestStop"}, false},
        Transition{"StopWhileStoppingDoesNothing", stopping, [](Fixture& f) { f.instance.stop(30); }, {}, {},
                   false},
        Transition{"StopWhenStoppedDoesNothing", fresh, [](Fixture& f) { f.instance.stop(30); }, {}, {}, true},
        Transition{"StopRequestImpossibleForces",
                   [](Fixture& f) {
                       // With no way to ask the guest, stop goes straight to the forced "stop"
                       // call. Nothing is posted, because this back end has not yet reported that
                       // the stop completed.
                       f.backends.behaviour.canRequestStop = false;
                       f.toRunning();
                   },
                   [](Fixture& f) { f.instance.stop(30); },
                   {},
                   {"stop"},
                   false},
        Transition{"StopRequestRefusedForces",
                   [](Fixture& f) {
                       // Here the request is made and turned down, so the log shows "requestStop"
                       // followed by "stop", and the stopping state is not posted.
                       f.backends.behaviour.acceptsStopRequest = false;
                       f.toRunning();
                   },
                   [](Fixture& f) { f.instance.stop(30); },
                   {},
                   {"requestStop", "stop"},
                   false},
        Transition{"ForceStopCompletes", running,
                   [](Fixture& f) {
                       // Forcing only asks. The stopped state is posted once the back end reports
                       // completion, which the next line plays.
                       f.instance.forceStop();
                       f.vm()->completeStop();
                   },
                   {"stopped"}, {"stop"}, true},
        Transition{"ForceStopWhileStoppingStopsAtOnce", stopping,
                   [](Fixture& f) {
                       f.instance.forceStop();
                       f.vm()->completeStop();
                   },
                   {"stopped"}, {"stop"}, true},
        Transition{"ForceStopWhenMachineCannotStop",
                   [](Fixture& f) {
                       // A back end that cannot be stopped is dropped at once: the row expects
                       // "stopped" without any call and without a completion.
                       f.backends.behaviour.canStop = false;
                       f.toRunning();
                   },
                   [](Fixture& f) { f.instance.forceStop(); }, {"stopped"}, {}, true},
        Transition{"ForceStopWhenStoppedDoesNothing", fresh, [](Fixture& f) { f.instance.forceStop(); }, {}, {},
                   true},
        Transition{"GuestPowersOffWhileRunning", running, [](Fixture& f) { f.vm()->guestPowersOff(); },
                   {"stopped"}, {}, true},
        Transition{"GuestPowersOffWhileStopping", stopping, [](Fixture& f) { f.vm()->guestPowersOff(); },
                   {"stopped"}, {}, true},
        Transition{"GuestPowersOffWhileStarting", starting, [](Fixture& f) { f.vm()->guestPowersOff(); },
                   {"stopped"}, {}, true},
        Transition{"MachineFailsWhileRunning", running, [](Fixture& f) { f.vm()->failWith("QEMU crashed"); },
                   {"failed: QEMU crashed"}, {}, true},
        Transition{"MachineFailsWhileStopping", stopping, [](Fixture& f) { f.vm()->failWith("lost"); },
                   {"failed: lost"}, {}, true},
        Transition{"PausedByTheHost", running, [](Fixture& f) { emit f.vm()->paused("disk full"); },
                   {"paused: disk full"}, {}, false},
        Transition{"StartWhilePausedResumes", paused, [](Fixture& f) { f.instance.start(); }, {}, {"resume"}, false},
        Transition{"ResumedByTheHost", paused, [](Fixture& f) { emit f.vm()->resumed(); }, {"running"}, {}, false},
        Transition{"StopWhilePausedForcesAtOnce", paused, [](Fixture& f) { f.instance.stop(30); }, {}, {"stop"},
                   false},
        Transition{"ForceStopWhilePaused", paused,
                   [](Fixture& f) {
                       f.instance.forceStop();
                       f.vm()->completeStop();
                   },
                   {"stopped"}, {"stop"}, true},
        Transition{"StartFailingWhileStoppingEndsStopped", stoppingWhileStarting,
                   [](Fixture& f) { f.vm()->completeStart(false, "QEMU did not come up within 15 seconds"); },
                   {"stopped"}, {}, true},
        Transition{"RetiredNeverStarts", [](Fixture& f) { f.instance.retire(); },
                   [](Fixture& f) { f.instance.start(); }, {}, {}, true},
        Transition{"DeadlineForcesTheStop", stopping,
                   [](Fixture& f) {
                       // Exactly the timeout that the stopping arrangement passed to stop, so the
                       // deadline is due and forces the stop.
                       f.clock.advance(30);
                       f.vm()->completeStop();
                   },
                   {"stopped"}, {"stop"}, true}),
    [](const ::testing::TestParamInfo<Transition>& info) { return std::string(info.param.name); });

// Pins the deadline from both sides: 29.999 seconds after the request nothing is forced, and one
// more millisecond brings exactly one "stop".
TEST(VMInstance, DeadlineFiresAtTheTimeoutAndNotBefore) {
    Fixture f;
    f.toRunning();
    f.clock.advance(100); // time before the stop request does not count
    f.instance.stop(30);
    ASSERT_EQ(f.instance.state(), VMState::stopping());
    f.clock.advance(29.999);
    // count compares whole entries, so the "requestStop" logged by the polite request is not
    // counted here.
    EXPECT_EQ(f.vm()->calls.count("stop"), 0);
    f.clock.advance(0.001);
    EXPECT_EQ(f.vm()->calls.count("stop"), 1);
    f.vm()->completeStop();
    EXPECT_EQ(f.instance.state(), VMState::stopped());
    // The deadline has fired and nothing else was scheduled, so no timer is left that could reach
    // a later run.
    EXPECT_EQ(f.clock.pending(), 0);
}

TEST(VMInstance, GuestThatStopsInTimeDisarmsTheDeadline) {
    Fixture f;
    f.toRunning();
    f.instance.stop(30);
    EXPECT_EQ(f.clock.pending(), 1);
    f.vm()->guestPowersOff();
    // The timer must go when the run ends, not when it would have fired, or it could force a stop
    // on the next run.
    EXPECT_EQ(f.clock.pending(), 0);
    // A new run is not hit by the old deadline.
    f.instance.start();
    f.vm()->completeStart();
    // Twice the old timeout, so a deadline left over from the first run would have fired by now.
    f.clock.advance(60);
    EXPECT_EQ(f.instance.state(), VMState::running());
    EXPECT_TRUE(f.vm()->calls.filter("stop").isEmpty());
}

TEST(VMInstance, LateSignalsOfAnEarlierRunChangeNothing) {
    Fixture f;
    f.toRunning();
    // Taken before the second start, because vm() returns the newest run from then on.
    QPointer<FakeBackend> first = f.vm();
    f.instance.forceStop();
    first->completeStop();
    f.instance.start();
    // The first run is dropped later (deferred); until then its signals must not reach the instance.
    if (first) {
        // Both signals would matter if they were heard: a power-off would end the new run as
        // stopped, and a failed start would end it as failed.
        first->guestPowersOff();
        first->completeStart(false, "old");
    }
    EXPECT_EQ(f.instance.state(), VMState::starting());
}

TEST(VMInstance, StartedAtIsSetWhenRunningAndClearedWhenStopped) {
    Fixture f;
    f.instance.start();
    EXPECT_FALSE(f.instance.startedAt());
    // Read just before the start completes, as a lower bound for the time the instance records.
    // While starting it has no time at all.
    const QDateTime before = QDateTime::currentDateTime();
    f.vm()->completeStart();
    ASSERT_TRUE(f.instance.startedAt());
    EXPECT_GE(*f.instance.startedAt(), before);
    f.vm()->guestPowersOff();
    EXPECT_FALSE(f.instance.startedAt());
}

TEST(VMInstance, HistoryIsCutToItsNewestThreeQuartersOnlyPastTheLimit) {
    Fixture f;
    f.toRunning();
    // One byte short of the limit. The "b" brings the history to exactly 524288 bytes, which is
    // still allowed; the "c" makes 524289, and the cut leaves three quarters of the limit, 524288
    // * 3 / 4 = 393216.
    QByteArray exactly(VMInstance::historyLimit - 1, 'a');
    f.vm()->print(exactly);
    f.vm()->print("b");
    EXPECT_EQ(f.instance.consoleHistory().size(), 524288);
    EXPECT_EQ(f.instance.consoleHistory().back(), 'b');
    f.vm()->print("c");
    ASSERT_EQ(f.instance.consoleHistory().size(), 393216);
    EXPECT_TRUE(f.instance.consoleHistory().endsWith("bc"));
    EXPECT_EQ(f.instance.consoleHistory().front(), 'a');

    // One chunk larger than the limit keeps its own newest bytes.
    QByteArray big(600000, 'x');
    // The marker replaces the byte at 600000 - 393216 = 206784, the first of the newest 393216. It
    // is at the front afterwards only if the cut falls exactly there and nothing older was kept.
    big.replace(big.size() - 393216, 1, "S");
    f.vm()->print(big);
    ASSERT_EQ(f.instance.consoleHistory().size(), 393216);
    EXPECT_EQ(f.instance.consoleHistory().front(), 'S');
}

TEST(VMInstance, ListenersGetEachNewChunkNotTheHistory) {
    Fixture f;
    f.toRunning();
    // Printed before anyone listens: it must show up in the history at the end but in neither
    // listener's list.
    f.vm()->print("before ");
    QList<QByteArray> a, b;
    f.instance.addListener(QUuid::createUuid(), [&](const QByteArray& chunk) { a << chunk; });
    const QUuid keyB = QUuid::createUuid();
    f.instance.addListener(keyB, [&](const QByteArray& chunk) { b << chunk; });
    f.vm()->print("one");
    f.vm()->print("two");
    // Removal by key takes away b alone; a goes on to receive "three".
    f.instance.removeListener(keyB);
    f.vm()->print("three");
    EXPECT_EQ(a, (QList<QByteArray>{"one", "two", "three"}));
    EXPECT_EQ(b, (QList<QByteArray>{"one", "two"}));
    EXPECT_EQ(f.instance.consoleHistory(), "before onetwothree");
}

TEST(VMInstance, ListenerMayRemoveItselfWhileCalled) {
    Fixture f;
    f.toRunning();
    const QUuid key = QUuid::createUuid();
    int calls = 0;
    // The removal happens while the instance is delivering "x", so delivery has to cope with a
    // listener leaving in the middle of it. The "y" then shows that the key is really gone.
    f.instance.addListener(key, [&](const QByteArray&) {
        ++calls;
        f.instance.removeListener(key);
    });
    f.vm()->print("x");
    f.vm()->print("y");
    EXPECT_EQ(calls, 1);
}

TEST(VMInstance, HistoryOutlivesTheRunAndTheNextStartEmptiesIt) {
    Fixture f;
    f.toRunning();
    f.vm()->print("login: ");
    f.vm()->guestPowersOff();
    EXPECT_EQ(f.instance.consoleHistory(), "login: ");
    // The history is emptied by the start request itself: the new run is still starting when this
    // is checked.
    f.instance.start();
    EXPECT_TRUE(f.instance.consoleHistory().isEmpty());
}

TEST(VMInstance, ConsoleInputOnlyWhileStartingOrRunning) {
    Fixture f;
    // There is no run yet, so the text is dropped. It is not kept for the next run, as the final
    // "ab" shows.
    f.instance.writeToGuest("lost");
    EXPECT_FALSE(f.instance.hasConsoleInput());
    f.instance.start();
    EXPECT_TRUE(f.instance.hasConsoleInput());
    f.instance.writeToGuest("a");
    f.vm()->completeStart();
    f.instance.writeToGuest("b");
    FakeBackend* vm = f.vm();
    f.instance.stop(30);
    // Input closes with the stop request, although the back end still exists and the guest has not
    // powered off. The "c" below is therefore dropped.
    EXPECT_FALSE(f.instance.hasConsoleInput());
    f.instance.writeToGuest("c");
    EXPECT_EQ(vm->written, "ab");
}

TEST(VMInstance, AddressComesFromTheRunAndGoesWithIt) {
    Fixture f;
    f.toRunning();
    EXPECT_EQ(f.instance.address(), "");
    // Attached after the start, so the count of one belongs to setAddress alone.
    QSignalSpy changed(&f.instance, &VMInstance::addressChanged);
    f.vm()->setAddress("127.0.0.1:40022", 40022);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(f.instance.address(), "127.0.0.1:40022");
    EXPECT_EQ(f.instance.sshPort(), 40022);
    // The end of the run must clear both values, or the instance would offer an address and a port
    // that nothing answers.
    f.vm()->guestPowersOff();
    EXPECT_EQ(f.instance.address(), "");
    EXPECT_EQ(f.instance.sshPort(), 0);
}

TEST(VMInstance, RunIsDroppedAfterItStops) {
    Fixture f;
    f.toRunning();
    // Watched through a QPointer because the instance lets go of the run in the power-off call
    // while the deletion itself waits for the event loop.
    QPointer<FakeBackend> vm = f.vm();
    f.vm()->guestPowersOff();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(vm.isNull());
}

// Leaves the fake's automatic answers on, so start and stop complete through the event loop. The
// clock is not advanced, so the 30 second deadline has no part in the stop.
TEST(VMInstance, WithTheFakeDefaultsAMachineRunsAndStopsByItself) {
    FakeScheduler clock;
    FakeBackends backends;
    backends.behaviour.bootOutput = "dev@dev-box:~$ ";
    VMInstance instance(record(), backends.factory(), clock);
    instance.start();
    // qWaitFor processes events until the condition holds or its default time limit passes, which
    // lets the queued start arrive.
    EXPECT_TRUE(QTest::qWaitFor([&] { return instance.state() == VMState::running(); }));
    EXPECT_EQ(instance.consoleHistory(), "dev@dev-box:~$ ");
    instance.writeToGuest("ls\r");
    // The fake echoes what is written to it, so the input returns as console output and joins the
    // history.
    EXPECT_EQ(instance.consoleHistory(), "dev@dev-box:~$ ls\r");
    instance.stop(30);
    EXPECT_EQ(instance.state(), VMState::stopping());
    EXPECT_TRUE(QTest::qWaitFor([&] { return instance.state() == VMState::stopped(); }));
}

TEST(VMInstance, ARunWithoutSavingChangesSaysSoAtEachEndAndOnlyForThatRun) {
    Fixture f;
    // One spy counts across all four runs of this test, so the plain run at the end must leave the
    // count at 2.
    QSignalSpy notices(&f.instance, &VMInstance::notice);
    f.instance.startWithoutSavingChanges();
    ASSERT_TRUE(f.vm());
    // Checked before completeStart: the choice has to reach the back end with the start, not once
    // it is running.
    EXPECT_TRUE(f.vm()->discardsChanges()) << "set before the back end was configured";
    f.vm()->completeStart();
    EXPECT_TRUE(f.instance.discardsChanges());
    f.vm()->guestPowersOff();
    // The mark belongs to the run and is cleared with it, so a later plain start does not discard
    // changes by accident.
    EXPECT_FALSE(f.instance.discardsChanges());
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), VMInstance::changesGoneNotice());

    // A forced stop ends it the same way; a plain start afterwards keeps its changes.
    f.instance.startWithoutSavingChanges();
    f.vm()->completeStart();
    f.instance.forceStop();
    f.vm()->completeStop();
    EXPECT_EQ(notices.size(), 2);
    f.instance.start();
    EXPECT_FALSE(f.vm()->discardsChanges());
    f.vm()->completeStart();
    f.vm()->guestPowersOff();
    EXPECT_EQ(notices.size(), 2);
}
