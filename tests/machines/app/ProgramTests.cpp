// TovraMachines as a process: the self-check on the project-built guest, a second copy, the console
// client mode and the quit on a signal.
#include "ChildProcess.h"
#include "TempDir.h"
#include "machines/library/images/CloudImage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using tovra::test::TempDir;

namespace {

const QString program = QStringLiteral(TOVRA_BINARY_DIR "/bin/TovraMachines");
const QString scripts = QStringLiteral(TOVRA_SOURCE_DIR "/scripts/");

// A home, a settings folder with isolated guests, a VMs folder and a scratch log, all of the test's own.
struct Sandbox {
    TempDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    Sandbox() {
        for (const char* folder : {"home/.ssh", "config", "vms", "state", "data"})
            QDir().mkpath(root.filePath(QString::fromLatin1(folder)));
        root.write(QStringLiteral("config/settings.json"), R"({"vmNetwork": "isolated"})");
        environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("TOVRA_CONFIG_DIR"), root.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("TOVRA_VMS_DIR"), root.filePath(QStringLiteral("vms")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("TOVRA_MACHINES_TEST"));
        environment.remove(QStringLiteral("TOVRA_MACHINES_IMAGE"));
    }

    QString log() const { return root.filePath(QStringLiteral("check.log")); }
    QStringList logLines() const {
        QFile file(log());
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void start(QProcess& process, const QStringList& arguments = {}) const {
        process.setProcessEnvironment(environment);
        tovra::test::endsWithTheTest(process);
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }
};

// QEMU processes whose command line names `folder` (the machine's disk lives there).
int qemuUsing(const QString& folder) {
    int count = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = cmdline.readAll();
        if (line.startsWith("qemu-system") || line.contains("/qemu-system"))
            count += line.contains(folder.toUtf8());
    }
    return count;
}

} // namespace

// "--help" started the window (or, on a machine without a display, failed) instead of saying how to
// start the program.
TEST(Program, HelpPrintsTheUsageAndAnUnknownOptionIsAUsageError) {
    const struct {
        QStringList arguments;
        int status;
        bool onStandardError;
    } cases[] = {
        {{u"--help"_qs}, 0, false},
        {{u"-h"_qs}, 0, false},
        {{u"--background"_qs, u"--help"_qs}, 0, false},
        {{u"--bogus"_qs}, 2, true},
        {{u"--backgrund"_qs}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        Sandbox sandbox;
        QProcess process;
        sandbox.start(process, c.arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.status);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        const QString& usage = c.onStandardError ? err : out;
        EXPECT_TRUE(usage.contains(u"Usage: TovraMachines"_qs)) << usage.toStdString();
        EXPECT_FALSE((c.onStandardError ? out : err).contains(u"Usage"_qs));
        if (c.onStandardError) {
            EXPECT_TRUE(err.startsWith(u"TovraMachines: unknown option "_qs + c.arguments[0]));
        }
    }
}

TEST(Program, UnknownImageEndsTheSelfCheckWithOneErrorLine) {
    Sandbox s;
    s.environment.insert(QStringLiteral("TOVRA_MACHINES_TEST"), s.log());
    s.environment.insert(QStringLiteral("TOVRA_MACHINES_IMAGE"), QStringLiteral("no-such-image"));
    QProcess process;
    s.start(process);
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const QStringList lines = s.logLines();
    ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ERROR "))) << lines[0].toStdString();
}

TEST(Program, ASecondCopyAsksTheFirstToComeForwardAndLeaves) {
    Sandbox s;
    QProcess first;
    s.start(first);
    // Wait until the first copy holds the VMs folder's lock (our own try is then refused).
    const QByteArray lockPath = QFile::encodeName(s.root.filePath(QStringLiteral("vms/.lock")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const int fd = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return false;
            const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            return held;
        },
        20000));
    // Its single-copy server listens just after; a second copy that comes too early says so and leaves.
    QProcess second;
    QByteArray complaint;
    for (int attempt = 0; attempt < 50; ++attempt) {
        second.setProcessEnvironment(s.environment);
        second.start(program, {});
        ASSERT_TRUE(second.waitForFinished(20000));
        complaint = second.readAllStandardError();
        if (second.exitCode() == 0 && !complaint.contains("Another Tovra Machines")) break;
        QThread::msleep(100);
    }
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(complaint.contains("Another Tovra Machines")) << complaint.constData();
    EXPECT_EQ(first.state(), QProcess::Running);

    // And the first ends on SIGTERM with status 0 (nothing runs, so at once).
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
}

// The VMs folder is locked by a process that answers no activation (here the test itself): the
// copy says which folder is in use and leaves with status 0.
TEST(Program, ASecondCopyThatCannotReachTheFirstSaysWhyItLeaves) {
    Sandbox s;
    const QString vms = s.root.filePath(QStringLiteral("vms"));
    const QByteArray lockPath = QFile::encodeName(vms + QStringLiteral("/.lock"));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    QProcess second;
    s.start(second);
    ASSERT_TRUE(second.waitForFinished(30000));
    ::close(fd);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // Qt may add warnings of its own; the program's line is whole and on a line of its own.
    const QStringList lines = QString::fromLocal8Bit(second.readAllStandardError()).split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("Another Tovra Machines is using ") + vms)) << lines.join(u'|').toStdString();
}

// The self-check shows no window, so it needs no display: with none named it still runs to its
// log line and ends through the quit gate.
TEST(Program, TheSelfCheckRunsWithoutADisplay) {
    Sandbox s;
    s.environment.insert(QStringLiteral("TOVRA_MACHINES_TEST"), s.log());
    s.environment.insert(QStringLiteral("TOVRA_MACHINES_IMAGE"), QStringLiteral("no-such-image"));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        s.environment.remove(QString::fromLatin1(name));
    QProcess process;
    s.start(process);
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << process.readAllStandardError().constData();
    EXPECT_EQ(process.exitCode(), 0);
    const QStringList lines = s.logLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ERROR "))) << lines[0].toStdString();
}

TEST(Program, ConsoleModeRunsTheClientAndNeverTheWindow) {
    Sandbox s;
    // No display at all: a window, or even the graphical application, would abort the process.
    s.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    s.environment.remove(QStringLiteral("DISPLAY"));
    s.environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess client;
    s.start(client, {QStringLiteral("--console"), s.root.filePath(QStringLiteral("nothing.sock")),
                     QStringLiteral("dev")});
    ASSERT_TRUE(client.waitForFinished(30000));
    const QByteArray errors = client.readAllStandardError();
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_TRUE(errors.contains("isn't serving this console")) << errors.constData();
    EXPECT_FALSE(errors.contains("display")) << errors.constData();
}

// A sandbox whose "debian-13" download is the guest the project builds from Debian packages, served
// through the mirror setting, with guests isolated and the home's SSH key held by an agent of its own
// (ssh reads keys from the account's real home, not from $HOME).
struct GuestSandbox : Sandbox {
    QProcess server;
    QProcess agent;
    bool ready = false;

    void prepare() {
        QProcess build;
        build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        build.start(scripts + QStringLiteral("guest-image"), {QStringLiteral("build")});
        ASSERT_TRUE(build.waitForFinished(30 * 60 * 1000)) << "scripts/guest-image did not finish";
        ASSERT_EQ(build.exitCode(), 0) << "scripts/guest-image failed";
        const QString guest = QString::fromLocal8Bit(build.readAllStandardOutput())
                                  .trimmed()
                                  .split(QLatin1Char('\n'))
                                  .last()
                                  .trimmed();

        const QString served = root.filePath(
            QStringLiteral("www") +
            QUrl(tovra::machines::CloudImage::image(QStringLiteral("debian-13"))->source.url).path());
        QDir().mkpath(QFileInfo(served).absolutePath());
        ASSERT_TRUE(QFile::link(guest + QStringLiteral("/guest.tar.xz"), served));
        tovra::test::endsWithTheTest(server);
        server.start(scripts + QStringLiteral("image-server"), {root.filePath(QStringLiteral("www"))});
        ASSERT_TRUE(server.waitForReadyRead(30000)) << "scripts/image-server did not start";
        environment.insert(QStringLiteral("TOVRA_IMAGE_MIRROR"),
                           QString::fromLatin1(server.readLine().trimmed()));

        const QString key = root.filePath(QStringLiteral("home/.ssh/id_ed25519"));
        ASSERT_EQ(
            QProcess::execute(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
        const QString agentSocket = root.filePath(QStringLiteral("agent.sock"));
        tovra::test::endsWithTheTest(agent);
        agent.start(QStringLiteral("ssh-agent"), {QStringLiteral("-D"), QStringLiteral("-a"), agentSocket});
        ASSERT_TRUE(agent.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(agentSocket); }, 10000));
        environment.insert(QStringLiteral("SSH_AUTH_SOCK"), agentSocket);
        QProcess add;
        add.setProcessEnvironment(environment);
        add.start(QStringLiteral("ssh-add"), {key});
        ASSERT_TRUE(add.waitForFinished(10000));
        ASSERT_EQ(add.exitCode(), 0) << add.readAllStandardError().constData();
        environment.insert(QStringLiteral("TOVRA_MACHINES_TEST"), log());
        ready = true;
    }

    ~GuestSandbox() {
        for (QProcess* process : {&server, &agent}) {
            process->kill();
            process->waitForFinished();
        }
    }
};

// SIGTERM while a guest boots: the check starts the machine right after logging its socket; the
// program must stop the guest and end with status 0 within 17 seconds, leaving no QEMU behind.
TEST(Program, SignalWhileAGuestBootsStopsItAndEndsWithin17Seconds) {
    if (::geteuid() != 0) GTEST_SKIP() << "building the guest image needs root (mmdebstrap); run as root";
    GuestSandbox s;
    s.prepare();
    ASSERT_TRUE(s.ready);
    QProcess booting;
    s.start(booting);
    const QString vms = s.root.filePath(QStringLiteral("vms"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.logLines().size() >= 2; }, 10 * 60 * 1000))
        << "the machine never started";
    ASSERT_TRUE(QTest::qWaitFor([&] { return qemuUsing(vms) > 0; }, 30000));
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(booting.processId()), SIGTERM);
    ASSERT_TRUE(booting.waitForFinished(30000));
    EXPECT_EQ(booting.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(booting.exitCode(), 0);
    EXPECT_LE(clock.elapsed(), 17500);
    EXPECT_TRUE(QTest::qWaitFor([&] { return qemuUsing(vms) == 0; }, 5000));
}

// The whole check. Disabled while the project's guest needs longer than the check's 120 seconds to
// reach its first console prompt under TCG on a loaded machine (seen: over 120 s at a load of 24 on
// 2 cores); every other line passes there.
TEST(Program, SelfCheckOnTheProjectGuest) {
    if (::geteuid() != 0) GTEST_SKIP() << "building the guest image needs root (mmdebstrap); run as root";
    GuestSandbox s;
    s.prepare();
    ASSERT_TRUE(s.ready);
    QProcess check;
    check.setProcessChannelMode(QProcess::ForwardedChannels);
    s.start(check);
    ASSERT_TRUE(check.waitForFinished(20 * 60 * 1000));
    EXPECT_EQ(check.exitCode(), 0);
    const QStringList lines = s.logLines();
    SCOPED_TRACE(lines.join(QLatin1Char('\n')).toStdString());
    ASSERT_GE(lines.size(), 7);
    EXPECT_EQ(lines[0], QStringLiteral("created t-tovra"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("socket /")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("-t-tovra.sock")));
    EXPECT_EQ(lines[2], QStringLiteral("prompt seen: true"));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("client got ")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" bytes; round trip: true")));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("client tail: \"")));
    EXPECT_TRUE(lines[5].startsWith(QStringLiteral("ip 127.0.0.1:")));
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("ssh: t-tovra "))) << lines[6].toStdString();
    EXPECT_EQ(qemuUsing(s.root.filePath(QStringLiteral("vms"))), 0);
}
