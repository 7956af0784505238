// The QEMU back end against a scripted stand-in for QEMU (tests/machines/runtime/support/fake-qemu.py):
// every way a run ends, fails, pauses or falls back from KVM, and how the child process is held.
#include "TempDir.h"
#include "machines/library/records/RunFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMNotifications.h"
#include "machines/runtime/qemu/QemuAccelerator.h"
#include "machines/runtime/qemu/QemuBackend.h"
#include "machines/runtime/qemu/QemuRunRecord.h"
#include "shared/core/ProgramState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUuid>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace tovra::machines;
using tovra::test::TempDir;
using Kind = VMState::Kind;

namespace {

const QString fakeQemu = QStringLiteral(TOVRA_SOURCE_DIR "/tests/machines/runtime/support/fake-qemu.py");

// One machine on the stand-in: its folder, firmware of its own, a host that may claim KVM, and the
// stand-in's log of every launch.
struct Rig {
    TempDir root;
    QemuHost host;
    QemuOptions options;
    VMConfig config;
    std::unique_ptr<VMInstance> vm;
    QStringList notices;

    explicit Rig(const char* mode, bool kvm = false,
                 std::optional<QemuAccelerator::Choice> accelerator = QemuAccelerator::Choice::automatic) {
        QemuAccelerator::shared().resetForTesting();
        qputenv("FAKE_QEMU_MODE", mode);
        qputenv("FAKE_QEMU_LOG", QFile::encodeName(root.filePath("launches.jsonl")));
        // What the program learns about this computer's KVM is kept in its state folder.
        qputenv("XDG_STATE_HOME", QFile::encodeName(root.filePath("state")));
        config.id = QStringLiteral("box");
        config.name = QStringLiteral("Box");
        config.cpus = 1;
        config.memoryMB = 256;
        config.diskGB = 1;
        config.user = QStringLiteral("dev");
        root.write("vms/box/disk.img", QByteArray(4096, 0));
        host.architecture = QStringLiteral("x86_64");
        host.emulator = fakeQemu;
        host.kvm = kvm;
        host.processors = 2;
        host.memoryBytes = qint64(4) << 30;
        host.firmware = Firmware{root.write("fw/CODE.fd", QByteArray(1024, 'c')),
                                 root.write("fw/VARS.fd", QByteArray(1024, 'v'))};
        options.network = VMNetwork::parse(QStringLiteral("isolated"), {});
        options.vmsFolder = root.filePath("vms");
        options.runFolder = root.filePath("run");
        options.accelerator = accelerator;
        options.startLimitSeconds = 30; // a loaded machine starts Python slowly
        options.quitLimitSeconds = 1;
    }
    ~Rig() {
        vm.reset();
        qunsetenv("FAKE_QEMU_MODE");
        qunsetenv("FAKE_QEMU_LOG");
        qunsetenv("XDG_STATE_HOME");
        QemuAccelerator::shared().resetForTesting();
    }

    VMInstance& make() {
        vm = std::make_unique<VMInstance>(config, [this](const VMConfig& c) -> std::unique_ptr<VMBackend> {
            auto backend = std::make_unique<QemuBackend>(c, options, host);
            lastBackend = backend.get();
            return backend;
        });
        QObject::connect(vm.get(), &VMInstance::notice, [this](const QString& text) { notices << text; });
        return *vm;
    }
    QemuBackend* lastBackend = nullptr;

    bool waitFor(Kind kind, int ms = 10000) {
        return QTest::qWaitFor([&] { return vm->state().kind == kind; }, ms);
    }
    // One JSON object per launch, oldest first.
    QList<QJsonObject> launches() const {
        QFile file(root.filePath("launches.jsonl"));
        QList<QJsonObject> result;
        if (!file.open(QIODevice::ReadOnly)) return result;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) result << QJsonDocument::fromJson(line).object();
        return result;
    }
    QStringList accelerators() const {
        QStringList result;
        for (const QJsonObject& launch : launches())
            result << launch.value("accel").toString();
        return result;
    }
};

bool gone(pid_t pid) {
    // Reaped: no such child any more (and not a zombie waiting for us).
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

} // namespace

TEST(QemuBackend, EveryWayARunFailsEndsInFailedWithQEMUsOwnWords) {
    struct Case {
        const char* mode;
        bool reachesRunning;
        const char* message;
    };
    const Case cases[] = {
        {"exit-during-start", false, "Could not open 'disk.img': Permission denied"},
        {"crash-after-start", true, "qemu-system-x86_64: fatal: the virtual CPU crashed"},
        {"no-qmp", false, "QEMU did not come up within 1 seconds"},
        {"internal-error", true, "qemu-system-x86_64: the guest stopped: internal error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Rig rig(c.mode);
        // Only the stand-in that never opens its monitor meets the limit; the others must not.
        rig.options.startLimitSeconds = std::strcmp(c.mode, "no-qmp") == 0 ? 1 : 30;
        VMInstance& vm = rig.make();
        bool sawRunning = false;
        vm.start();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sawRunning |= vm.state().kind == Kind::running;
                return vm.state().kind == Kind::failed;
            },
            15000))
            << vm.state().description().toStdString();
        EXPECT_TRUE(vm.state().message.contains(QLatin1String(c.message)))
            << vm.state().message.toStdString();
        EXPECT_EQ(sawRunning, c.reachesRunning);
        EXPECT_FALSE(vm.hasConsoleInput());
    }
}

TEST(QemuBackend, AProgramThatCannotBeExecutedFailsTheStart) {
    Rig rig("normal");
    rig.host.emulator = rig.root.write("not-executable", "#!/bin/sh\n");
    VMInstance& vm = rig.make();
    vm.start();
    ASSERT_TRUE(rig.waitFor(Kind::failed));
    EXPECT_TRUE(vm.state().message.contains(QLatin1String("Permission denied")))
        << vm.state().message.toStdString();
}

TEST(QemuBackend, AQEMUThatIgnoresQuitIsKilledAfterTheQuitLimitAndReaped) {
    Rig rig("ignore-quit");
    VMInstance& vm = rig.make();
    vm.start();
    ASSERT_TRUE(rig.waitFor(Kind::running));
    const pid_t pid = rig.lastBackend->pid();
    ASSERT_GT(pid, 0);
    vm.forceStop();
    ASSERT_TRUE(rig.waitFor(Kind::stopped, 5000)) << vm.state().description().toStdString();
    EXPECT_TRUE(gone(pid));
}

TEST(QemuBackend, AStopRacingTheStartLimitEndsStopped) {
    // The stand-in never opens its monitor and ignores SIGTERM, so the stop is still under way when
    // the start limit falls due.
    Rig rig("no-qmp");
    rig.options.startLimitSeconds = 0.5;
    rig.options.quitLimitSeconds = 3;
    VMInstance& vm = rig.make();
    vm.start();
    QTest::qWait(100);
    vm.stop(30);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm.state().isActive(); }, 6000));
    EXPECT_EQ(vm.state().kind, Kind::stopped) << vm.state().description().toStdString();
}

TEST(QemuBackend, TheChildHasItsOwnSessionOutlivesACrashHoldsNothingElseAndIsReaped) {
    Rig rig("normal");
    VMInstance& vm = rig.make();
    vm.start();
    ASSERT_TRUE(rig.waitFor(Kind::running));
    const pid_t pid = rig.lastBackend->pid();
    ASSERT_EQ(rig.launches().size(), 1);
    const QJsonObject facts = rig.launches().first();
    EXPECT_TRUE(facts.value("session_leader").toBool());
    // No parent-death signal: a crash of the program must not pull the guest's power.
    EXPECT_EQ(facts.value("deathsig").toInt(), 0);
    // Standard input, output and error: nothing of the program's (the console and the boot log
    // are sockets QEMU listens on).
    EXPECT_EQ(facts.value("fds").toArray(), QJsonArray({0, 1, 2}));
    vm.stop(10);
    ASSERT_TRUE(rig.waitFor(Kind::stopped)) << vm.state().description().toStdString();
    EXPECT_TRUE(gone(pid));
}

TEST(QemuBackend, KVMThatCannotRunTheGuestRestartsItEmulatedAndIsNotTriedAgain) {
    for (const char* mode : {"kvm-internal-error", "kvm-init-fail"}) {
        SCOPED_TRACE(mode);
        Rig rig(mode, /*kvm=*/true);
        QSignalSpy changed(&QemuAccelerator::shared(), &QemuAccelerator::changed);
        VMInstance& vm = rig.make();
        QList<Kind> seen;
        QObject context;
        QObject::connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, &context,
                         [&] { seen << vm.state().kind; });
        vm.start();
        // Up on the emulated launch: the console shows the guest, the row never showed an error.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return rig.accelerators().size() == 2 && vm.state().kind == Kind::running &&
                       vm.consoleHistory().contains("booted");
            },
            10000))
            << vm.state().description().toStdString();
        EXPECT_EQ(rig.accelerators(), QStringList({"kvm", "tcg,thread=multi"}));
        EXPECT_FALSE(seen.contains(Kind::failed));
        // The boot's own stage lines may follow; the fallback is said once, before any of them.
        ASSERT_FALSE(rig.notices.isEmpty());
        EXPECT_EQ(rig.notices.first(), QStringLiteral("KVM could not run Box on this computer; starting it emulated"));
        EXPECT_EQ(rig.notices.filter(QStringLiteral("KVM")).size(), 1) << rig.notices.join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(changed.size(), 1);
        EXPECT_EQ(vm.backendName(), QStringLiteral("QEMU (emulated)"));
        EXPECT_TRUE(QemuAccelerator::shared().kvmFailed());

        // The next start goes straight to emulation.
        vm.forceStop();
        ASSERT_TRUE(rig.waitFor(Kind::stopped));
        vm.start();
        ASSERT_TRUE(rig.waitFor(Kind::running));
        EXPECT_EQ(rig.accelerators(), QStringList({"kvm", "tcg,thread=multi", "tcg,thread=multi"}));
        vm.forceStop();
        ASSERT_TRUE(rig.waitFor(Kind::stopped));
    }
}

// KVM found unable to run guests is remembered for this computer: a later launch of the program
// starts emulated at once and names that from the start, until QEMU, the kernel or /dev/kvm change.
// The console line saying so stays in the console's history for a console opened later.
TEST(QemuBackend, KVMFoundUnableIsKeptForThisComputerAndItsLineStaysInTheConsoleHistory) {
    Rig rig("kvm-internal-error", /*kvm=*/true);
    VMInstance& vm = rig.make();
    vm.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rig.accelerators().size() == 2 && vm.state().kind == Kind::running; }, 15000))
        << vm.state().description().toStdString();
    EXPECT_TRUE(vm.consoleHistory().contains(VMInstance::statusLine(
        QStringLiteral("KVM could not run Box on this computer; starting it emulated"))))
        << vm.consoleHistory().toStdString();
    vm.forceStop();
    ASSERT_TRUE(rig.waitFor(Kind::stopped));

    // A later launch of the program (nothing learnt in this process) goes straight to emulation.
    QemuAccelerator::shared().resetForTesting();
    const auto automatic = QemuAccelerator::Choice::automatic;
    EXPECT_FALSE(QemuAccelerator().usesKvm(rig.host, automatic));
    vm.start();
    ASSERT_TRUE(rig.waitFor(Kind::running, 15000));
    EXPECT_EQ(rig.accelerators(), QStringList({"kvm", "tcg,thread=multi", "tcg,thread=multi"}));
    vm.forceStop();
    ASSERT_TRUE(rig.waitFor(Kind::stopped));

    // Anything the finding depends on changed: KVM is tried again.
    const QJsonObject kept = tovra::ProgramState::value(QLatin1String(QemuAccelerator::stateKey)).toObject();
    ASSERT_EQ(kept, QemuAccelerator::fingerprint(rig.host));
    for (const char* member : {"qemuSize", "qemuTime", "kernel", "kvm"}) {
        SCOPED_TRACE(member);
        QJsonObject changed = kept;
        changed.insert(QLatin1String(member), QStringLiteral("before the upgrade"));
        ASSERT_TRUE(tovra::ProgramState::setValue(QLatin1String(QemuAccelerator::stateKey), changed));
        EXPECT_TRUE(QemuAccelerator().usesKvm(rig.host, automatic));
    }
    ASSERT_TRUE(tovra::ProgramState::setValue(QLatin1String(QemuAccelerator::stateKey), kept));
    EXPECT_FALSE(QemuAccelerator().usesKvm(rig.host, automatic));
    // Another QEMU program is another finding.
    QemuHost other = rig.host;
    other.emulator = rig.root.write("other-qemu", "#!/bin/sh\n");
    EXPECT_TRUE(QemuAccelerator().usesKvm(other, automatic));
}

TEST(QemuBackend, KVMChosenByTheUserIsNotReplacedAndEmulatedNeverTriesKVM) {
    {
        Rig rig("kvm-internal-error", true, QemuAccelerator::Choice::kvm);
        VMInstance& vm = rig.make();
        vm.start();
        ASSERT_TRUE(rig.waitFor(Kind::failed)) << vm.state().description().toStdString();
        EXPECT_TRUE(vm.state().message.contains(QLatin1String("KVM internal error")))
            << vm.state().message.toStdString();
        EXPECT_EQ(rig.accelerators(), QStringList({"kvm"}));
        EXPECT_FALSE(QemuAccelerator::shared().kvmFailed());
    }
    {
        Rig rig("kvm-internal-error", true, QemuAccelerator::Choice::emulated);
        VMInstance& vm = rig.make();
        vm.start();
        ASSERT_TRUE(rig.waitFor(Kind::running));
        EXPECT_EQ(rig.accelerators(), QStringList({"tcg,thread=multi"}));
        vm.forceStop();
        ASSERT_TRUE(rig.waitFor(Kind::stopped));
    }
}

TEST(QemuBackend, AGuestPausedByAFullDiskShowsWhyResumesOnStartAndForceOffWorks) {
    Rig rig("io-error");
    VMInstance& vm = rig.make();
    vm.start();
    ASSERT_TRUE(rig.waitFor(Kind::paused)) << vm.state().description().toStdString();
    EXPECT_EQ(vm.state(), VMState::paused(QStringLiteral("disk full")));
    vm.start();
    ASSERT_TRUE(rig.waitFor(Kind::running)) << vm.state().description().toStdString();
    // The stand-in pauses once only; a pause from here on would be a new fault. Force off from a
    // pause: the stand-in pauses again when asked for the error a second time.
    const pid_t pid = rig.lastBackend->pid();
    vm.forceStop();
    ASSERT_TRUE(rig.waitFor(Kind::stopped));
    EXPECT_TRUE(gone(pid));

    Rig again("io-error");
    VMInstance& second = again.make();
    second.start();
    ASSERT_TRUE(again.waitFor(Kind::paused));
    second.stop(30); // the power button means nothing to a paused guest: it goes off at once
    ASSERT_TRUE(again.waitFor(Kind::stopped, 3000)) << second.state().description().toStdString();
}

// A console held back is left unread: the stand-in, writing as fast as its socket takes it, waits
// instead of losing output, and everything it writes arrives whole once the hold ends. A hold asked
// for before the start reaches the run's back end.
// QEMU drops what a virtconsole cannot write at once, so a held console is still read: what comes
// is kept back up to the bound, then handed on whole and in order, held or not.
TEST(QemuBackend, AHeldConsoleIsKeptBackUpToItsBoundAndArrivesWholeAndInOrder) {
    Rig rig("flood");
    VMInstance& vm = rig.make();
    // The stand-in's flood: this line over and over.
    QByteArray line;
    for (int i = 0; i < 79; ++i)
        line += char(48 + (i * 7) % 75);
    line += "\r\n";
    qint64 received = 0;
    qint64 firstPiece = 0;
    bool whole = true;
    vm.addListener(QUuid::createUuid(), [&](const QByteArray& chunk) {
        if (received == 0) firstPiece = chunk.size();
        for (const char c : chunk)
            whole = whole && c == line[int(received++ % line.size())];
    });
    vm.holdConsoleOutput(true);
    vm.start();
    ASSERT_TRUE(rig.waitFor(Kind::running, 30000)) << vm.state().description().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return received > 0; }, 20000));
    EXPECT_GT(firstPiece, QemuBackend::heldLimit - 65536) << "handed on before the bound";
    EXPECT_LE(firstPiece, QemuBackend::heldLimit);

    vm.holdConsoleOutput(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received > 3 * QemuBackend::heldLimit; }, 20000)) << received;
    EXPECT_TRUE(whole) << "the stream broke after " << received << " bytes";
    vm.forceStop();
    ASSERT_TRUE(rig.waitFor(Kind::stopped));
}

// QEMU ending while a forward waits for the monitor's answer: the forward hears so, whether the
// monitor's end or the process's end is seen first (the stand-in's leftover child holds the monitor
// open a moment, so the process's end comes first there), and the machine ends as a crash does.
TEST(QemuBackend, AForwardPendingWhenQEMUEndsIsAnswered) {
    for (const char* mode : {"exit-during-forward", "exit-during-forward-held"}) {
        SCOPED_TRACE(mode);
        Rig rig(mode);
        VMInstance& vm = rig.make();
        vm.start();
        ASSERT_TRUE(rig.waitFor(Kind::running, 30000)) << vm.state().description().toStdString();
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        std::optional<QString> answer;
        int answers = 0;
        vm.addForward({80, port}, [&](const QString& error) {
            answer = error;
            ++answers;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000))
            << "the forward was never answered";
        EXPECT_EQ(*answer, QStringLiteral("Box stopped before the forward of port %1 opened").arg(port));
        ASSERT_TRUE(rig.waitFor(Kind::failed)) << vm.state().description().toStdString();
        EXPECT_TRUE(vm.config().forwards.isEmpty());
        QTest::qWait(100);
        EXPECT_EQ(answers, 1);
    }
}

namespace {

// A run an earlier owner left behind: what it writes in the run folder (QemuBackend's names).
struct LeftRun {
    const Rig& rig;
    QString file(const char* suffix) const {
        return RunFiles::path(rig.config.id, suffix, rig.options.vmsFolder, rig.root.filePath("run"));
    }
    void record(pid_t pid, const QDateTime& since) const {
        QDir().mkpath(rig.root.filePath("run"));
        ASSERT_TRUE((QemuRunRecord{pid, since}).write(file(RunFiles::runRecordSuffix)));
    }
};

bool runs(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

} // namespace

// An owner killed mid-run left its QEMU going: the next one takes the run over as it is, with the
// uptime it has, what the guest wrote meanwhile, its console and its monitor, and stops it as its own.
TEST(QemuBackend, ARunLeftByAKilledOwnerIsAdoptedWithItsUptimeHistoryConsoleAndMonitor) {
    Rig rig("chatty");
    rig.options.runFolder = rig.root.filePath("run");
    // The launch as the earlier owner made it, minus the owner: QEMU waits for a console to connect.
    QemuBackend earlier(rig.config, rig.options, rig.host);
    earlier.configure();
    QProcess qemu;
    qemu.start(earlier.program(), earlier.arguments());
    ASSERT_TRUE(qemu.waitForStarted());
    const LeftRun left{rig};
    const QDateTime since = QDateTime::currentDateTime().addSecs(-90);
    left.record(pid_t(qemu.processId()), since);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QFile::exists(left.file(RunFiles::qemuConsoleSuffix)); }, 10000));
    {
        // What QEMU logged of the console while nobody was connected.
        QFile log(left.file(RunFiles::consoleLogSuffix));
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write("written while no owner ran\r\n");
    }

    VMInstance& vm = rig.make();
    ASSERT_TRUE(vm.adopt());
    EXPECT_EQ(vm.state().kind, Kind::running);
    ASSERT_TRUE(vm.startedAt());
    EXPECT_EQ(vm.startedAt()->toSecsSinceEpoch(), since.toSecsSinceEpoch());
    EXPECT_TRUE(vm.consoleHistory().startsWith("written while no owner ran\r\n"))
        << vm.consoleHistory().toStdString();
    EXPECT_EQ(rig.lastBackend->pid(), pid_t(qemu.processId()));
    // The console is read again, and the monitor answers: the power button powers the guest off.
    EXPECT_TRUE(QTest::qWaitFor([&] { return vm.consoleHistory().contains("tick"); }, 10000));
    EXPECT_TRUE(vm.hasConsoleInput());
    EXPECT_FALSE(vm.adopt()) << "a machine running here is not taken twice";
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.lastBackend->canRequestStop(); }, 10000));
    vm.stop(10);
    ASSERT_TRUE(rig.waitFor(Kind::stopped)) << vm.state().description().toStdString();
    EXPECT_TRUE(qemu.state() == QProcess::NotRunning || qemu.waitForFinished(5000));
    for (const char* suffix : {RunFiles::runRecordSuffix, RunFiles::qmpSuffix, RunFiles::qemuConsoleSuffix,
                               RunFiles::consoleLogSuffix})
        EXPECT_FALSE(QFile::exists(left.file(suffix))) << suffix;
}

// A record whose QEMU is gone leaves the machine stopped (and its stale files go); a record naming a
// process that is not this machine's QEMU (its pid taken by another program since) is never adopted,
// nor is that process touched.
TEST(QemuBackend, ARecordOfAGoneQEMUOrOfAForeignProcessIsNotAdopted) {
    QProcess ended;
    ended.start("true", {});
    ASSERT_TRUE(ended.waitForStarted());
    const pid_t endedPid = pid_t(ended.processId());
    ASSERT_TRUE(ended.waitForFinished());
    QProcess foreign;
    foreign.start("sleep", {"30"});
    ASSERT_TRUE(foreign.waitForStarted());
    struct Case {
        const char* name;
        pid_t pid;
    };
    for (const Case& c : {Case{"gone", endedPid}, Case{"foreign", pid_t(foreign.processId())}}) {
        SCOPED_TRACE(c.name);
        Rig rig("normal");
        rig.options.runFolder = rig.root.filePath("run");
        const LeftRun left{rig};
        left.record(c.pid, QDateTime::currentDateTime());
        rig.root.write("run/" + QFileInfo(left.file(RunFiles::qmpSuffix)).fileName(), "stale");
        VMInstance& vm = rig.make();
        EXPECT_FALSE(vm.adopt());
        EXPECT_EQ(vm.state().kind, Kind::stopped);
        EXPECT_FALSE(QFile::exists(left.file(RunFiles::runRecordSuffix)));
        EXPECT_FALSE(QFile::exists(left.file(RunFiles::qmpSuffix)));
    }
    EXPECT_TRUE(runs(pid_t(foreign.processId()))) << "the foreign process was signalled";
    foreign.kill();
    foreign.waitForFinished();
}

TEST(QemuRunRecord, ARunOfTheMachineIsKnownByItsDiskAndMonitorArguments) {
    const QString disk = "/vms/a,b/disk.img";
    const QString qmp = "/run/tovra/1234-a,b.qmp";
    const QStringList ours{
        "/usr/bin/qemu-system-x86_64", "-drive",
        "if=none,id=disk0,format=raw,file=/vms/a,,b/disk.img,cache=writeback,discard=unmap", "-qmp",
        "unix:/run/tovra/1234-a,,b.qmp,server=on,wait=off"};
    EXPECT_TRUE(QemuRunRecord::isRunOf(ours, disk, qmp));
    EXPECT_FALSE(QemuRunRecord::isRunOf(ours, "/vms/a/disk.img", qmp)) << "another machine's disk";
    EXPECT_FALSE(QemuRunRecord::isRunOf(ours, disk, "/run/tovra/1234-a.qmp")) << "another monitor";
    EXPECT_FALSE(QemuRunRecord::isRunOf({"sleep", "30"}, disk, qmp));
    // A path that only starts like the disk's names another file.
    EXPECT_FALSE(QemuRunRecord::isRunOf({"qemu", "-drive",
                                         "if=none,id=disk0,format=raw,file=/vms/a,,b/disk.img.old,cache=x",
                                         "-qmp", ours.last()},
                                        disk, qmp));
}

// The guest's SSH port stays the machine's across starts: kept in the record once the run is up and
// taken again at the next start while it is free; another program holding it means a new one, which
// is then the one kept.
TEST(QemuBackend, TheSSHPortOfTheLastRunIsTakenAgainWhileItIsFree) {
    Rig rig("normal");
    const QByteArray oldVms = qgetenv("TOVRA_VMS_DIR");
    qputenv("TOVRA_VMS_DIR", QFile::encodeName(rig.root.filePath("vms")));
    const auto restore = qScopeGuard([&] { qputenv("TOVRA_VMS_DIR", oldVms); });
    rig.config.macAddress = QStringLiteral("52:54:00:12:34:56");
    rig.config.image = QStringLiteral("debian-13");
    rig.config.created = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    rig.root.write("vms/box/config.json", rig.config.toJSON());
    const auto stored = [&] {
        QFile file(rig.root.filePath("vms/box/config.json"));
        return file.open(QIODevice::ReadOnly) ? VMConfig::fromJSON(file.readAll()).value_or(VMConfig{}).sshPort : quint16(0);
    };
    VMInstance& vm = rig.make();
    const auto runOnce = [&] {
        vm.start();
        EXPECT_TRUE(rig.waitFor(Kind::running, 30000)) << vm.state().description().toStdString();
        const quint16 port = vm.sshPort();
        vm.forceStop();
        EXPECT_TRUE(rig.waitFor(Kind::stopped)) << vm.state().description().toStdString();
        return port;
    };

    const quint16 first = runOnce();
    ASSERT_NE(first, 0);
    EXPECT_EQ(stored(), first);
    EXPECT_EQ(vm.config().sshPort, first);
    EXPECT_EQ(runOnce(), first) << "a free port of the last run was not taken again";

    // Another program holds it now: a new port for this run, kept for the next.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, first));
    const quint16 second = runOnce();
    EXPECT_NE(second, first);
    EXPECT_NE(second, 0);
    EXPECT_EQ(stored(), second);
}
