// The console server in process: a fake machine, raw socket clients, the event loop run by the test.
#include "ConsolePeer.h"
#include "FakeBackend.h"
#include "TempDir.h"
#include "machines/console/ConsoleServer.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/RunFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMNotifications.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

const QByteArray ellipsis = "\xe2\x80\xa6";

VMConfig record(const QString& id) {
    VMConfig config;
    config.id = id;
    config.name = QStringLiteral("Dev Box");
    config.cpus = 1;
    config.memoryMB = 512;
    config.diskGB = 4;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.image = QStringLiteral("debian-13");
    config.user = QStringLiteral("dev");
    return config;
}

QByteArray line(const QByteArray& text) {
    return "\r\n\x1b[2m[tovra] " + text + "\x1b[0m\r\n";
}
const QByteArray offLine = line("Dev Box is off. Press Enter to start it.");
const QByteArray startingLine = line("Starting Dev Box" + ellipsis);
const QByteArray stoppingLine = line("Shutting down" + ellipsis);

// A fake machine served from a private socket folder. Machines are driven by hand.
struct ConsoleFixture : ::testing::Test {
    ConsoleFixture() {
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        ConsoleServer::setSocketFolderForTesting(folder.path());
        FakeBehaviour manual;
        manual.autoStart = false;
        manual.powersOffOnRequest = false;
        manual.autoStopCompletes = false;
        backends.behaviour = manual;
    }
    ~ConsoleFixture() override { ConsoleServer::setSocketFolderForTesting({}); }

    std::shared_ptr<VMInstance> machine(const QString& id = QStringLiteral("dev-box")) {
        return std::make_shared<VMInstance>(record(id), backends.factory());
    }
    FakeBackend* run(const std::shared_ptr<VMInstance>& vm) const { return backends.last(vm->config().id); }

    // A connected client whose greeting has been accepted by the server.
    std::unique_ptr<ConsolePeer> connect(ConsoleServer* server) {
        const int before = server->clientCount();
        auto peer = std::make_unique<ConsolePeer>(server->path());
        EXPECT_TRUE(peer->connected());
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->clientCount() > before; }, 10000));
        return peer;
    }

    QTemporaryDir folder;
    FakeBackends backends;
};

} // namespace

TEST(ConsoleStatus, LinesAreDimTaggedAndFramedByCRLF) {
    EXPECT_EQ(ConsoleServer::status(QStringLiteral("Starting Dev Box\u2026")),
              QByteArray("\r\n\x1b[2m[tovra] Starting Dev Box\xe2\x80\xa6\x1b[0m\r\n"));
    EXPECT_EQ(ConsoleServer::status(QString()), QByteArray("\r\n\x1b[2m[tovra] \x1b[0m\r\n"));
}

// What a new client receives: the retained output, then the status line of the state it finds.
// The bytes that follow show that nothing else came: guest output when the machine runs, the
// announcement of a start when it is off.
struct Greeting {
    const char* name;
    Kind state;
    bool history;
    QByteArray expected; // before the marker
};

class Greetings : public ConsoleFixture, public ::testing::WithParamInterface<Greeting> {};

TEST_P(Greetings, ReplayHistoryThenTheStatusOfTheStateFound) {
    const Greeting& row = GetParam();
    auto vm = machine();
    if (row.state == Kind::failed)
        backends.perMachine[vm->config().id].configureError = QStringLiteral("gone");
    if (row.state != Kind::stopped) vm->start();
    if (row.history && run(vm)) run(vm)->print("boot text\r\n");
    if (row.state == Kind::running || row.state == Kind::stopping) run(vm)->completeStart();
    if (row.state == Kind::stopping) vm->stop(30);
    ASSERT_EQ(vm->state().kind, row.state);

    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto peer = connect(server);
    QByteArray marker;
    if (run(vm)) {
        marker = "MARK";
        run(vm)->print(marker);
    } else {
        backends.perMachine.remove(vm->config().id);
        peer->send("\r");
        marker = startingLine;
    }
    EXPECT_EQ(peer->take(row.expected.size() + marker.size()), row.expected + marker);
}

INSTANTIATE_TEST_SUITE_P(
    ConsoleServer, Greetings,
    ::testing::Values(Greeting{"stoppedWithoutHistory", Kind::stopped, false, offLine},
                      Greeting{"failed", Kind::failed, false, offLine},
                      Greeting{"startingWithHistory", Kind::starting, true, "boot text\r\n" + startingLine},
                      Greeting{"startingWithoutHistory", Kind::starting, false, startingLine},
                      Greeting{"runningWithHistory", Kind::running, true, "boot text\r\n"},
                      Greeting{"stoppingWithHistory", Kind::stopping, true, "boot text\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleFixture, AnnouncesEachStateChangeOnceToEveryClient) {
    auto vm = machine();
    const QString id = vm->config().id;
    backends.perMachine[id].configureError = QStringLiteral("disk.img: No such file or directory");
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto first = connect(server);
    auto second = connect(server);

    // Each step and the bytes it announces; steps that announce nothing are followed by one that
    // does, so a stray line would show up in front of it.
    vm->start();                          // configuration fails: failed, not through starting
    VMNotifications::instance().post(id); // the same failure again
    backends.perMachine[id].configureError = QStringLiteral("efi-vars: Permission denied");
    vm->start(); // a different failure
    backends.perMachine.remove(id);
    vm->start();
    run(vm)->completeStart(); // running: nothing
    run(vm)->print("login: "); // the boot reached its prompt: a line of its own
    vm->stop(30);
    vm->stop(30); // a second request while stopping changes nothing
    run(vm)->guestPowersOff();
    VMNotifications::instance().post(id);        // still stopped
    VMNotifications::instance().post(QString()); // a deletion elsewhere
    VMNotifications::instance().post(QStringLiteral("other-box"));
    vm->start();

    const QByteArray expected = offLine + line("Dev Box stopped: disk.img: No such file or directory") +
                                line("Dev Box stopped: efi-vars: Permission denied") + startingLine +
                                "login: " + line("Boot: login prompt · 0 s") + stoppingLine + offLine +
                                startingLine;
    const QByteArray seenFirst = first->take(expected.size());
    EXPECT_EQ(seenFirst, expected);
    EXPECT_EQ(second->take(expected.size()), seenFirst);
}

// What typing does in each state.
struct Typing {
    const char* name;
    Kind state;
    QByteArray typed;
    QByteArray toGuest;
    int runsAfter; // runs of the machine made so far, the one that brought it to `state` included
};

class TypingRules : public ConsoleFixture, public ::testing::WithParamInterface<Typing> {};

TEST_P(TypingRules, InputGoesToTheGuestOnlyWhileItRunsAndEnterStartsAnIdleMachine) {
    const Typing& row = GetParam();
    auto vm = machine();
    const QString id = vm->config().id;
    if (row.state == Kind::failed) backends.perMachine[id].configureError = QStringLiteral("gone");
    if (row.state != Kind::stopped) vm->start();
    backends.perMachine.remove(id);
    if (row.state == Kind::running || row.state == Kind::stopping) run(vm)->completeStart();
    if (row.state == Kind::stopping) vm->stop(30);
    ASSERT_EQ(vm->state().kind, row.state);

    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto peer = connect(server);
    peer->send(row.typed);
    ASSERT_TRUE(peer->waitUntilRead());

    EXPECT_EQ(backends.runs(id), row.runsAfter);
    const FakeBackend* current = run(vm);
    EXPECT_EQ(current ? current->written : QByteArray(), row.toGuest);
}

INSTANTIATE_TEST_SUITE_P(
    ConsoleServer, TypingRules,
    ::testing::Values(Typing{"startingTakesEverything", Kind::starting, "ls\r\x03", "ls\r\x03", 1},
                      Typing{"runningTakesEverything", Kind::running, "abc\r", "abc\r", 1},
                      Typing{"stoppedIgnoresText", Kind::stopped, "abc", "", 0},
                      Typing{"stoppedStartsOnceForManyReturns", Kind::stopped, "a\rb\r\r", "", 1},
                      Typing{"failedStartsOnEnter", Kind::failed, "\r", "", 2},
                      Typing{"failedIgnoresText", Kind::failed, "abc\n", "", 1},
                      Typing{"stoppingLosesInput", Kind::stopping, "abc\r", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleFixture, EnterIntoAStoppedMachineStartsItOnceAndEveryClientSeesIt) {
    auto vm = machine();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto first = connect(server);
    auto second = connect(server);
    EXPECT_EQ(first->take(offLine.size()), offLine);
    EXPECT_EQ(second->take(offLine.size()), offLine);

    first->send("\r\r\r");
    EXPECT_EQ(first->take(startingLine.size()), startingLine);
    EXPECT_EQ(second->take(startingLine.size()), startingLine);
    EXPECT_EQ(backends.runs(vm->config().id), 1);
    EXPECT_EQ(vm->state().kind, Kind::starting);
}

TEST_F(ConsoleFixture, InputOfTwoClientsReachesTheGuestInTheOrderRead) {
    auto vm = machine();
    vm->start();
    run(vm)->completeStart();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto first = connect(server);
    auto second = connect(server);
    first->send("echo ");
    ASSERT_TRUE(first->waitUntilRead());
    second->send("hello\r");
    ASSERT_TRUE(second->waitUntilRead());
    EXPECT_EQ(run(vm)->written, QByteArray("echo hello\r"));
    // The fake guest echoes: both clients see both clients' typing.
    EXPECT_EQ(first->take(11), QByteArray("echo hello\r"));
    EXPECT_EQ(second->take(11), QByteArray("echo hello\r"));
}

TEST_F(ConsoleFixture, AClientThatLeavesIsDroppedAndTheOthersStayServed) {
    auto vm = machine();
    vm->start();
    run(vm)->completeStart();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto staying = connect(server);
    auto leaving = connect(server);
    auto vanishing = connect(server);
    ASSERT_EQ(server->clientCount(), 3);

    leaving->close(); // noticed at its next readable event
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->clientCount() == 2; }, 10000));
    // A peer that went away with bytes unread: the next write to it fails and drops it alone.
    ::shutdown(vanishing->fd(), SHUT_RDWR);
    vanishing->close();
    run(vm)->print("still here");
    EXPECT_EQ(staying->take(10), QByteArray("still here"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->clientCount() == 1; }, 10000));
}

TEST_F(ConsoleFixture, AStalledClientIsDroppedPastItsBoundWhileTheOthersGetEverything) {
    auto vm = machine();
    vm->start();
    run(vm)->completeStart();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto reader = connect(server);
    auto stalled = connect(server);
    QSignalSpy changes(server, &ConsoleServer::clientsChanged);

    // 8 MiB of output, the reader keeping up, the stalled client never reading.
    const QByteArray chunk(64 * 1024, 'x');
    qsizetype total = 0;
    for (int i = 0; i < 128; ++i) {
        run(vm)->print(chunk);
        total += chunk.size();
        ASSERT_TRUE(reader->waitForSize(total)) << "reader fell behind at " << total;
    }
    EXPECT_EQ(reader->received().size(), 8 * 1024 * 1024);
    EXPECT_EQ(server->clientCount(), 1);
    EXPECT_FALSE(run(vm)->held) << "one reading client keeps the guest going";
    EXPECT_EQ(changes.count(), 1);

    // What the stalled client can still read is what the kernel held for it, then the end: the
    // queue went with the client and the server did not keep 8 MiB for it.
    ASSERT_TRUE(stalled->waitForEnd());
    EXPECT_LT(stalled->received().size(), ConsoleServer::queueLimit);
    EXPECT_EQ(stalled->received(), QByteArray(stalled->received().size(), 'x'));
}

// A guest writing faster than its clients read is held back instead of costing a window: nothing
// is dropped, and it runs on once every reading client has caught up.
TEST_F(ConsoleFixture, WhileAReadingClientIsBehindTheGuestIsHeldAndNothingIsLost) {
    auto vm = machine();
    vm->start();
    run(vm)->completeStart();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto fast = connect(server);
    auto slow = connect(server);

    QByteArray output;
    const QByteArray chunk(64 * 1024, 'x');
    // The guest writes only while it is not held, as a real one does.
    while (!run(vm)->held && output.size() < 2 * ConsoleServer::queueLimit) {
        QByteArray piece = chunk;
        piece[0] = char('a' + output.size() / chunk.size() % 26); // order shows in the bytes
        run(vm)->print(piece);
        output += piece;
    }
    ASSERT_TRUE(run(vm)->held) << "never held after " << output.size() << " bytes";
    EXPECT_TRUE(server->holdsGuest());

    // One client catching up is not enough while the other still reads.
    EXPECT_EQ(fast->take(output.size()), output);
    EXPECT_EQ(slow->take(chunk.size()), output.left(chunk.size()));
    QTest::qWait(100);
    EXPECT_TRUE(run(vm)->held);
    EXPECT_EQ(slow->take(output.size() - chunk.size()), output.mid(chunk.size()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !run(vm)->held; }, 10000));

    run(vm)->print("and on");
    EXPECT_EQ(fast->take(6), QByteArray("and on"));
    EXPECT_EQ(slow->take(6), QByteArray("and on"));
    EXPECT_EQ(server->clientCount(), 2);
}

// A client that takes nothing for a while paces nothing: the guest runs on for the others and the
// stuck client is dropped past its bound (a suspended console client, say).
TEST_F(ConsoleFixture, AClientThatStopsReadingStopsPacingTheGuestAndIsDroppedPastItsBound) {
    auto vm = machine();
    vm->start();
    run(vm)->completeStart();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto stuck = connect(server);
    const QByteArray chunk(64 * 1024, 'y');
    for (int i = 0; i < 64 && !run(vm)->held; ++i)
        run(vm)->print(chunk);
    ASSERT_TRUE(run(vm)->held);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !run(vm)->held; }, ConsoleServer::stallLimitMs + 5000));
    EXPECT_EQ(server->clientCount(), 1);

    for (int i = 0; i < 64 && server->clientCount() > 0; ++i)
        run(vm)->print(chunk);
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_FALSE(run(vm)->held);

    // A new client gets the history, then what the guest writes next.
    auto late = connect(server);
    run(vm)->print("after");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            late->pump();
            return late->received().endsWith("after");
        },
        10000));
    EXPECT_EQ(server->clientCount(), 1);
}

TEST_F(ConsoleFixture, OutputLargerThanOneReadArrivesWholeAndInOrder) {
    auto vm = machine();
    vm->start();
    run(vm)->completeStart();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto peer = connect(server);
    QByteArray output;
    for (int i = 0; i < 300000; ++i)
        output += char('a' + i % 26);
    run(vm)->print(output); // more than the socket buffer: part of it waits in the queue
    EXPECT_EQ(peer->take(output.size()), output);
}

TEST_F(ConsoleFixture, SocketPathsOf103BytesListenAnd104BytesDoNot) {
    // Folder, "/", the VMs folder's tag and "-".
    const qsizetype prefix = folder.path().toUtf8().size() + 1 + 9;
    const auto idOfLength = [&](qsizetype pathLength) { return QString(pathLength - prefix - 5, u'a'); };

    auto fits = machine(idOfLength(103));
    ConsoleServer* server = ConsoleServer::server(fits);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->path().toUtf8().size(), 103);
    auto peer = connect(server);
    EXPECT_EQ(peer->take(offLine.size()), offLine);

    auto tooLong = machine(idOfLength(104));
    EXPECT_EQ(ConsoleServer::server(tooLong), nullptr);
    EXPECT_FALSE(QFile::exists(ConsoleServer::socketPath(tooLong->config().id)));
}

TEST_F(ConsoleFixture, TheSocketIsPrivateAndAStaleFileIsReplaced) {
    auto vm = machine();
    const QString path = ConsoleServer::socketPath(vm->config().id);
    QFile stale(path);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ConsoleSocketPath, IsInTheRunFolderNamedForTheVMsFolder) {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    const QString folder = QStringLiteral("/tmp/tovra-") + QString::number(::getuid());
    const QString tag = RunFiles::vmsFolderTag(VMLibrary::directory());
    EXPECT_EQ(ConsoleServer::socketPath(QStringLiteral("debian")),
              folder + "/" + tag + QStringLiteral("-debian.sock"));
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(ConsoleFixture, AServerOfADeletedMachineNeverStartsItAndLetsItsClientsGo) {
    auto vm = machine(QStringLiteral("gone"));
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto peer = connect(server);
    EXPECT_EQ(peer->take(offLine.size()), offLine);
    vm->retire();
    peer->send("\r");
    const QByteArray goneLine = line("Dev Box was deleted. This window is closing.");
    EXPECT_EQ(peer->take(goneLine.size()), goneLine);
    EXPECT_TRUE(peer->waitForEnd());
    EXPECT_EQ(backends.runs(QStringLiteral("gone")), 0) << "Enter in an old window must not boot it";
    // A window opened on it later is told the same and let go.
    ConsolePeer late(server->path());
    EXPECT_EQ(late.take(goneLine.size()), goneLine);
    EXPECT_TRUE(late.waitForEnd());
}

TEST_F(ConsoleFixture, NoticesOfTheRunAndAPauseReachEveryClientAsStatusLines) {
    auto vm = machine();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    vm->start();
    run(vm)->completeStart();
    auto peer = connect(server);
    emit run(vm)->notice(QStringLiteral("KVM could not run Dev Box on this computer; starting it emulated"));
    const QByteArray kvmLine = line("KVM could not run Dev Box on this computer; starting it emulated");
    EXPECT_EQ(peer->take(kvmLine.size()), kvmLine);
    emit run(vm)->paused(QStringLiteral("disk full"));
    const QByteArray pausedLine =
        line("Dev Box is paused: disk full. Free some space, then press Enter to let it run on.");
    EXPECT_EQ(peer->take(pausedLine.size()), pausedLine);
}

TEST_F(ConsoleFixture, OnlyAPrivateFolderOfOursHoldsTheSocket) {
    QTemporaryDir scratch;
    const QString link = scratch.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(folder.path(), link));
    ConsoleServer::setSocketFolderForTesting(link);
    EXPECT_EQ(ConsoleServer::server(machine(QStringLiteral("via-link"))), nullptr);

    // Someone else's folder, even with the right mode (as root: one handed to nobody; otherwise
    // the root folder, which is root's: never pass it as root, whose own folder would be "fixed").
    QString theirs = QStringLiteral("/");
    if (::getuid() == 0) {
        theirs = scratch.filePath(QStringLiteral("theirs"));
        ::mkdir(QFile::encodeName(theirs).constData(), 0700);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
    }
    ConsoleServer::setSocketFolderForTesting(theirs);
    EXPECT_EQ(ConsoleServer::server(machine(QStringLiteral("in-theirs"))), nullptr);
    EXPECT_FALSE(QFile::exists(theirs + QStringLiteral("/in-theirs.sock")));

    // Ours but open to others: put right, then used.
    const QString open = scratch.filePath(QStringLiteral("open"));
    ::mkdir(QFile::encodeName(open).constData(), 0700);
    ::chmod(QFile::encodeName(open).constData(), 0777);
    ConsoleServer::setSocketFolderForTesting(open);
    EXPECT_NE(ConsoleServer::server(machine(QStringLiteral("in-open"))), nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(open).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A refusal registers nothing: the same machine gets a server once the folder is fit.
    ConsoleServer::setSocketFolderForTesting(link);
    auto vm = machine(QStringLiteral("later"));
    EXPECT_EQ(ConsoleServer::server(vm), nullptr);
    ConsoleServer::setSocketFolderForTesting(folder.path());
    EXPECT_NE(ConsoleServer::server(vm), nullptr);
}

TEST_F(ConsoleFixture, TheSameMachineKeepsItsServerAndANewMachineOfTheSameIdGetsANewOne) {
    auto earlier = machine(QStringLiteral("reused"));
    ConsoleServer* first = ConsoleServer::server(earlier);
    ASSERT_TRUE(first);
    EXPECT_EQ(ConsoleServer::server(earlier), first);
    auto oldClient = connect(first);

    // Deleted and made again under the same id.
    auto later = machine(QStringLiteral("reused"));
    later->start();
    run(later)->completeStart();
    ConsoleServer* second = ConsoleServer::server(later);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->vm(), later);
    EXPECT_EQ(ConsoleServer::server(later), second);
    EXPECT_TRUE(oldClient->waitForEnd()) << "the client of the deleted machine is let go";

    auto newClient = connect(second);
    run(later)->print("new machine");
    EXPECT_EQ(newClient->take(11), QByteArray("new machine"));
}

TEST_F(ConsoleFixture, OpenConsoleStartsAnIdleMachineAndOpensItsClientWindow) {
    QStringList beeps;
    QList<QStringList> windows;
    ConsoleServer::setDesktop({[&] { beeps << QStringLiteral("beep"); },
                               [&](const QString& title, const QStringList& arguments) {
                                   windows.append(QStringList{title} + arguments);
                                   return true;
                               }});

    auto vm = machine(QStringLiteral("opened"));
    ConsoleServer::openConsole(vm);
    EXPECT_EQ(backends.runs(vm->config().id), 1);
    EXPECT_EQ(vm->state().kind, Kind::starting);
    ASSERT_EQ(windows.size(), 1);
    EXPECT_EQ(windows[0],
              (QStringList{QStringLiteral("Dev Box \u2014 console"), QCoreApplication::applicationFilePath(),
                           QStringLiteral("--console"), ConsoleServer::socketPath(vm->config().id),
                           QStringLiteral("Dev Box")}));

    // A running machine is left as it is.
    run(vm)->completeStart();
    ConsoleServer::openConsole(vm);
    EXPECT_EQ(backends.runs(vm->config().id), 1);
    EXPECT_EQ(vm->state().kind, Kind::running);
    EXPECT_EQ(windows.size(), 2);
    EXPECT_TRUE(beeps.isEmpty());

    // No server: a beep, and the machine stays off.
    QTemporaryDir scratch;
    const QString link = scratch.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(folder.path(), link));
    ConsoleServer::setSocketFolderForTesting(link);
    auto unserved = machine(QStringLiteral("unserved"));
    ConsoleServer::openConsole(unserved);
    EXPECT_EQ(beeps, QStringList{QStringLiteral("beep")});
    EXPECT_EQ(backends.runs(unserved->config().id), 0);
    EXPECT_EQ(windows.size(), 2);
    ConsoleServer::setDesktop({});
}

namespace {
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
} // namespace

// Out of descriptors, a waiting connection stays pending and the listening socket stays readable:
// the server must pause its watch, not call accept in a tight loop, and take the client later.
TEST_F(ConsoleFixture, OutOfDescriptorsTheServerPausesInsteadOfSpinningAndAcceptsLater) {
    // Earlier cases' sockets close through deferred deletes: let them go before counting.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto vm = machine();
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    ConsolePeer peer(server->path());
    ASSERT_TRUE(peer.connected());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every descriptor under the limit taken, whatever the process freed before.
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;)
        filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_EQ(server->clientCount(), 0);
    const double before = cpuSeconds();
    // A descriptor the event loop frees meanwhile is taken again at once.
    QTimer refill;
    QObject::connect(&refill, &QTimer::timeout, [&] {
        for (int fd; (fd = ::dup(0)) >= 0;)
            filler.push_back(fd);
    });
    refill.start(5);
    QTest::qWait(400);
    refill.stop();
    const double spent = cpuSeconds() - before;
    const int acceptedMeanwhile = server->clientCount();
    for (const int fd : filler)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(acceptedMeanwhile, 0);
    EXPECT_LT(spent, 0.1) << "the event loop spun on the failing accept";
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->clientCount() == 1; }, 5000));
    EXPECT_EQ(peer.take(offLine.size()), offLine);
}

// The QEMU back end on the stand-in for QEMU, which passes its "guest's" flood on as a virtconsole
// does: what the console socket cannot take at once is dropped, never waited for. One client
// reads, one never does (a small receive buffer, as a stopped terminal's): the reader gets every
// line, and the silent one is dropped past its bound.
TEST_F(ConsoleFixture, ASilentClientCostsTheReadingOneNothingOfAQemuConsole) {
    TempDir root;
    const QString vms = root.filePath(QStringLiteral("vms"));
    root.write(QStringLiteral("vms/flood/disk.img"), QByteArray(4096, 0));
    QemuHost host;
    host.architecture = QStringLiteral("x86_64");
    host.emulator = QStringLiteral(TOVRA_SOURCE_DIR "/tests/machines/runtime/support/fake-qemu.py");
    host.processors = 2;
    host.memoryBytes = qint64(4) << 30;
    host.firmware = Firmware{root.write(QStringLiteral("fw/CODE.fd"), QByteArray(1024, 'c')),
                             root.write(QStringLiteral("fw/VARS.fd"), QByteArray(1024, 'v'))};
    QemuOptions options;
    options.network = VMNetwork::parse(QStringLiteral("isolated"), {});
    options.vmsFolder = vms;
    options.runFolder = root.filePath(QStringLiteral("run"));
    options.accelerator = QemuAccelerator::Choice::emulated;
    options.startLimitSeconds = 30; // a loaded machine starts Python slowly
    ScopedEnv mode("FAKE_QEMU_MODE", "console-flood");
    VMConfig config = record(QStringLiteral("flood"));
    auto vm = std::make_shared<VMInstance>(config, [&](const VMConfig& c) -> std::unique_ptr<VMBackend> {
        return std::make_unique<QemuBackend>(c, options, host);
    });
    ConsoleServer* server = ConsoleServer::server(vm);
    ASSERT_TRUE(server);
    auto reader = connect(server);
    auto silent = connect(server);
    const int small = 4096;
    ::setsockopt(silent->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const qsizetype greeting = reader->received().size();

    vm->start();
    const bool ended = QTest::qWaitFor(
        [&] {
            reader->pump();
            return reader->received().indexOf("flood-end", greeting) >= 0;
        },
        60000);
    const QByteArray got = reader->received().mid(greeting);
    vm->forceStop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm->state().isActive(); }, 10000));
    ASSERT_TRUE(ended) << "no end of the flood after " << got.size() << " bytes; "
                       << vm->state().description().toStdString();
    const qsizetype end = got.indexOf("flood-end");
    EXPECT_EQ(got.mid(end, got.indexOf('\r', end) - end).toStdString(), "flood-end dropped=0")
        << "the console was left unread while the silent client was behind";
    // After the status line of the start.
    const qsizetype first = got.indexOf("line 00000000 ");
    bool inOrder = first >= 0 && end - first == 6000000;
    for (qsizetype at = first, number = 0; inOrder && at < end; at += 100, ++number)
        inOrder =
            got.mid(at, 14) == QByteArray("line ") + QByteArray::number(number).rightJustified(8, '0') + ' ';
    EXPECT_TRUE(inOrder) << "the reader got " << end - first << " bytes of lines, not every line in order";
    EXPECT_EQ(server->clientCount(), 1) << "the silent client is dropped past its bound";
    EXPECT_FALSE(server->holdsGuest());
}
