// The registry: one instance per machine, deletion rules, and stopping everything at quit.
#include "FakeBackend.h"
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMNotifications.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra::machines;
using namespace tovra::machines::test;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

// Checks VMManager against records saved in a temporary VMs folder: which instances it hands out,
// how it deletes them, and how it stops everything within a time limit. Tests save or remove
// records directly on disk, and the manager takes notice when all() or instance() is called.
// Machines run on manual fake back ends, so a start or stop ends when the test says so. The
// stopAll tests move a fake clock in steps that match its checks, which come every quarter of a
// second.
VMConfig record(const QString& id, qint64 created) {
    VMConfig config;
    config.id = id;
    config.name = "Machine " + id;
    config.cpus = 1;
    config.memoryMB = 512;
    config.diskGB = 4;
    config.macAddress = QStringLiteral("52:54:00:00:00:01");
    config.image = QStringLiteral("debian-13");
    config.user = QStringLiteral("dev");
    config.created = QDateTime::fromSecsSinceEpoch(created, Qt::UTC);
    return config;
}

// A VMs folder of its own, a Trash of its own (XDG data home) and a registry with fake back ends.
struct Registry {
    Registry() {
        // Set before a run is made, so no fake starts, powers off or stops until a test tells it
        // to.
        backends.behaviour.autoStart = false;
        backends.behaviour.powersOffOnRequest = false;
        backends.behaviour.autoStopCompletes = false;
        // The members are initialised before this body runs, so XDG_DATA_HOME is already set and
        // the path lies inside the temporary root.
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    }
    // The folder comes first because both variables are built from it. The manager comes last, so
    // it is destroyed while the clock, the back ends and the variables are still in place.
    TempDir root;
    ScopedEnv vms{"TOVRA_VMS_DIR", QFile::encodeName(root.filePath("vms"))};
    ScopedEnv data{"XDG_DATA_HOME", QFile::encodeName(root.filePath("data"))};
    FakeScheduler clock;
    FakeBackends backends;
    VMManager manager{backends.factory(), clock};

    void add(const QString& id, qint64 created) { VMLibrary::save(record(id, created)); }
    // Goes behind the manager's back, as when a folder disappears from outside the program.
    void removeOnDisk(const QString& id) { QDir(root.filePath("vms/" + id)).removeRecursively(); }
    QStringList ids() {
        QStringList result;
        // Not a plain getter: all() reads the records again, and that is also when a stopped
        // machine whose record has gone leaves the registry.
        for (const auto& instance : manager.all())
            result << instance->config().id;
        return result;
    }
    void run(const std::shared_ptr<VMInstance>& instance) {
        instance->start();
        backends.last(instance->config().id)->completeStart();
    }
};

} // namespace

TEST(VMManager, AllFollowsTheRecordsOrderAndKeepsTheSameObjects) {
    Registry r;
    // Saved in the opposite of the expected order, so the order of saving cannot be what all()
    // returns.
    r.add("b", 2000);
    r.add("a", 1000);
    const auto first = r.manager.all();
    ASSERT_EQ(r.ids(), (QStringList{"a", "b"}));
    const auto second = r.manager.all();
    // Compares addresses: reading the list again must return the existing objects, because a new
    // one would know nothing of a machine that is running.
    EXPECT_EQ(first[0].get(), second[0].get());
    EXPECT_EQ(first[1].get(), second[1].get());
    EXPECT_EQ(second[0]->state(), VMState::stopped());
}

// Another program (tovra's resize or restore) changed a record on disk: a stopped machine's instance
// takes it, so its next start and the next change made here start from it; a running one keeps the
// record its run was started with until it stops.
TEST(VMManager, AStoppedInstanceFollowsItsRecordOnDiskARunningOneKeepsItsOwn) {
    Registry r;
    r.add("a", 1000);
    r.add("b", 2000);
    const auto a = r.manager.instance("a");
    const auto b = r.manager.instance("b");
    r.run(b);
    for (const QString id : {"a", "b"}) {
        VMConfig changed = record(id, id == "a" ? 1000 : 2000);
        changed.cpus = 4;
        changed.forwards = {{80, 18080}};
        VMLibrary::save(changed);
    }
    QSignalSpy changes(&VMNotifications::instance(), &VMNotifications::vmsDidChange);
    const auto all = r.manager.all();
    EXPECT_EQ(all[0].get(), a.get());
    EXPECT_EQ(a->config().cpus, 4);
    EXPECT_EQ(a->config().forwards, (QList<PortForward>{{80, 18080}}));
    EXPECT_EQ(b->config().cpus, 1);
    EXPECT_EQ(changes.count(), 1);
    // Read again with nothing changed: nothing more is posted.
    r.manager.all();
    EXPECT_EQ(changes.count(), 1);
}

TEST(VMManager, InstanceRegistersARecordOnDiskAndKnowsNoStrangers) {
    Registry r;
    r.add("a", 1000);
    const auto instance = r.manager.instance("a");
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->config().id, "a");
    EXPECT_EQ(r.manager.instance("a").get(), instance.get());
    EXPECT_EQ(r.manager.all()[0].get(), instance.get());
    EXPECT_EQ(r.manager.instance("nobody"), nullptr);
}

TEST(VMManager, VanishedRecordLeavesWhenStoppedAndStaysRegisteredWhileBusy) {
    Registry r;
    r.add("idle", 1000);
    r.add("busy", 2000);
    const auto idle = r.manager.instance("idle");
    const auto busy = r.manager.instance("busy");
    r.run(busy);
    r.removeOnDisk("idle");
    r.removeOnDisk("busy");
    // Both are missing from the list, but for different reasons: idle has been dropped, while busy
    // is merely not listed and can still be reached by its id.
    EXPECT_TRUE(r.ids().isEmpty());
    // Still registered: the same object answers.
    EXPECT_EQ(r.manager.instance("busy").get(), busy.get());
    EXPECT_EQ(r.manager.instance("idle"), nullptr);
    // Once it stops and the list is read again, it goes too.
    busy->forceStop();
    r.backends.last("busy")->completeStop();
    // Stopping alone does not remove it. This reading of the list does, since the machine is now
    // idle and has no record.
    r.manager.all();
    EXPECT_EQ(r.manager.instance("busy"), nullptr);
}

TEST(VMManager, DeleteOfABusyMachineIsRefusedAndChangesNothing) {
    Registry r;
    r.add("a", 1000);
    const auto instance = r.manager.instance("a");
    instance->start();
    try {
        r.manager.deleteVM(instance);
        FAIL() << "deleting a starting machine succeeded";
    } catch (const VMError& error) {
        // The message uses the machine's name, "Machine a", not its id.
        EXPECT_EQ(error.message(), "Stop Machine a before deleting it");
    }
    // A refused delete must leave the record on disk as well as the object in the registry.
    EXPECT_TRUE(QFileInfo::exists(r.root.filePath("vms/a/config.json")));
    EXPECT_EQ(r.manager.instance("a").get(), instance.get());
}

TEST(VMManager, DeleteTrashesTheFolderForgetsTheInstanceAndPostsWithoutID) {
    Registry r;
    r.add("a", 1000);
    r.add("b", 2000);
    const auto instance = r.manager.instance("a");
    QSignalSpy posts(&VMNotifications::instance(), &VMNotifications::vmsDidChange);
    r.manager.deleteVM(instance);
    ASSERT_EQ(posts.count(), 1);
    // A null id stands for a change to the list as a whole; the deleted machine's id is not sent.
    EXPECT_TRUE(posts[0][0].toString().isNull());
    EXPECT_FALSE(QFileInfo::exists(r.root.filePath("vms/a")));
    EXPECT_EQ(r.ids(), QStringList{"b"});
    // A machine made again under the same id is a new object.
    r.add("a", 3000);
    // The old object is still held by this test, so its address cannot have been used again and
    // the comparison really tells the two apart.
    EXPECT_NE(r.manager.instance("a").get(), instance.get());
}

TEST(VMManager, StopAllWithNothingBusyIsDoneAtOnceWithoutATimer) {
    Registry r;
    r.add("a", 1000);
    r.manager.all();
    int done = 0;
    r.manager.stopAll(15, [&] { ++done; });
    // The callback has run before stopAll returned, so a caller must be ready for it to come that
    // early.
    EXPECT_EQ(done, 1);
    EXPECT_EQ(r.clock.pending(), 0);
}

TEST(VMManager, StopAllEndsAtTheFirstTickAfterEveryMachineStopped) {
    Registry r;
    r.add("a", 1000);
    r.add("b", 2000);
    for (const auto& instance : r.manager.all())
        r.run(instance);
    int done = 0;
    r.manager.stopAll(15, [&] { ++done; });
    for (const auto& instance : r.manager.all())
        EXPECT_EQ(instance->state(), VMState::stopping());
    r.clock.advance(1.0);
    // At 1.0 s a stops, but the tick at 1.25 s still finds b busy. b stops at 1.35 s, and the tick
    // at 1.5 s is the first to find both stopped.
    r.backends.last("a")->guestPowersOff();
    r.clock.advance(0.25);
    EXPECT_EQ(done, 0);
    r.clock.advance(0.1);
    r.backends.last("b")->guestPowersOff();
    EXPECT_EQ(done, 0); // not before the next tick
    r.clock.advance(0.15);
    EXPECT_EQ(done, 1);
    EXPECT_DOUBLE_EQ(r.clock.now(), 1.5);
    // A further minute shows that the ticking has ended and that the callback is not called twice.
    r.clock.advance(60);
    EXPECT_EQ(done, 1);
}

// The two extra seconds leave time for a stop forced at 15 s to complete. The limit must be
// passed, not just reached: the tick at 17.0 s goes on waiting and the one at 17.25 s gives up.
TEST(VMManager, StopAllGivesUpTwoSecondsAfterTheTimeoutWhenAMachineNeverStops) {
    Registry r;
    r.add("a", 1000);
    const auto instance = r.manager.instance("a");
    r.run(instance);
    int done = 0;
    double doneAt = -1;
    r.manager.stopAll(15, [&] {
        ++done;
        // Records the clock inside the callback, so the moment of giving up is known and not just
        // that it happened.
        doneAt = r.clock.now();
    });
    // The instance's own deadline forces it at 15 s; this back end never completes the stop.
    r.clock.advance(15);
    EXPECT_EQ(r.backends.last("a")->calls.count("stop"), 1);
    EXPECT_EQ(instance->state(), VMState::stopping());
    r.clock.advance(2);
    EXPECT_EQ(done, 0); // 17 s has not been passed yet
    r.clock.advance(0.25);
    EXPECT_EQ(done, 1);
    EXPECT_DOUBLE_EQ(doneAt, 17.25);
}

// A loaded program delivers its ticks late: the limit is time on the clock, not a count of ticks.
TEST(VMManager, StopAllGivesUpByTheClockWhenTicksComeLate) {
    Registry r;
    r.add("a", 1000);
    const auto instance = r.manager.instance("a");
    r.run(instance);
    int done = 0;
    r.manager.stopAll(15, [&] { ++done; });
    // Ten seconds pass with their ticks held back. The late tick finds 10 s on the clock, within
    // the 17 s limit, so the waiting goes on.
    r.clock.stall(10);
    EXPECT_EQ(done, 0);
    // The first tick since the stall comes 17.5 s after the call: 2 ticks, and already too late.
    r.clock.stall(7.5);
    EXPECT_EQ(instance->state(), VMState::stopping());
    EXPECT_EQ(done, 1);
}

TEST(VMManager, StopAllAfterTheDeadlineForcedTheMachineFinishesAtTheNextTick) {
    Registry r;
    r.add("a", 1000);
    r.backends.behaviour.autoStopCompletes = false;
    const auto instance = r.manager.instance("a");
    r.run(instance);
    int done = 0;
    r.manager.stopAll(15, [&] { ++done; });
    r.clock.advance(15);
    // The tick at 15 s has already passed when the stop completes, so the callback waits for the
    // one at 15.25 s and not for the 17 s limit.
    r.backends.last("a")->completeStop();
    EXPECT_EQ(instance->state(), VMState::stopped());
    EXPECT_EQ(done, 0);
    r.clock.advance(0.25);
    EXPECT_EQ(done, 1);
}

// A machine started while the others are being stopped must not outlive the quit's limit.
TEST(VMManager, AMachineStartedDuringStopAllIsStoppedWithinTheSameLimit) {
    Registry r;
    r.add("a", 1000);
    r.add("b", 2000);
    const auto a = r.manager.instance("a");
    const auto b = r.manager.instance("b");
    r.run(a);
    int done = 0;
    r.manager.stopAll(15, [&] { ++done; });
    r.clock.advance(5);
    // b starts 5 s into the stop. The tick at 5.25 s notices it and asks it to stop with what is
    // left, 15 - 5.25 = 9.75 s, so its deadline falls at 15 s like that of a.
    r.run(b);
    r.clock.advance(0.25);
    EXPECT_EQ(b->state(), VMState::stopping()) << "the late machine was asked to stop";
    r.backends.last("a")->guestPowersOff();
    // b ignores its power button: forced when what was left of the 15 s runs out, not 15 s later.
    r.clock.advance(9.75);
    EXPECT_EQ(r.backends.last("b")->calls.count("stop"), 1);
    r.backends.last("b")->completeStop();
    r.clock.advance(0.25);
    EXPECT_EQ(done, 1);
    EXPECT_LE(r.clock.now(), 17.0);
}

TEST(VMManager, RefusedStartsSayWhyAndHoldForMachinesListedLater) {
    Registry r;
    r.add("a", 1000);
    const auto a = r.manager.instance("a");
    // Called when a is already registered and b is not yet known. The loop below checks that the
    // refusal covers both.
    r.manager.refuseStarts(QStringLiteral("quitting"));
    r.add("b", 2000);
    const auto b = r.manager.instance("b");
    for (const auto& instance : {a, b}) {
        QSignalSpy notices(instance.get(), &VMInstance::notice);
        instance->start();
        EXPECT_EQ(instance->state(), VMState::stopped());
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0][0].toString(), QStringLiteral("quitting"));
    }
    // No back end was made at all, so the refusal comes before a run is created.
    EXPECT_EQ(r.backends.runs("a") + r.backends.runs("b"), 0);
}

TEST(VMManager, ADeletedMachinesInstanceNeverStartsAgain) {
    Registry r;
    r.add("a", 1000);
    const auto instance = r.manager.instance("a");
    r.manager.deleteVM(instance);
    // The test still holds the object after the delete, as other code might. Retiring it keeps
    // such a holder from starting a machine whose folder is in the Trash.
    EXPECT_TRUE(instance->isRetired());
    instance->start();
    EXPECT_EQ(instance->state(), VMState::stopped());
    EXPECT_EQ(r.backends.runs("a"), 0);
}
