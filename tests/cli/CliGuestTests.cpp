// The whole life of a real guest through tovra alone: made from the project's guest image (served
// as the "debian-13" download), started with --wait ssh in a background TovraMachines, reached with
// `vm ssh NAME -- hostname`, a guest port forwarded while it runs, a run without saving changes,
// stopped and removed. Boots QEMU twice (minutes under emulation).
#include "ChildProcess.h"
#include "TovraProcess.h"
#include "machines/library/images/CloudImage.h"
#include "machines/library/records/RunFiles.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tovra::test;

namespace {

const QString scripts = QStringLiteral(TOVRA_SOURCE_DIR "/scripts/");

// A scratch home for tovra with the project's guest image served as the "debian-13" download, for a
// user with no key and no agent; `server` ends with the test.
void prepareGuest(TovraProcess& tovra, QProcess& server) {
    const QString root = tovra.home();
    for (const char* folder : {"home/.ssh", "config", "vms", "www"}) QDir().mkpath(root + "/" + folder);
    {
        QFile settings(root + "/config/settings.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(R"({"vmNetwork": "isolated"})");
    }
    auto& env = tovra.env();
    env.insert("TOVRA_VMS_DIR", root + "/vms");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("TOVRA_MACHINES_TEST");

    QProcess build;
    build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    build.start(scripts + "guest-image", {"build"});
    ASSERT_TRUE(build.waitForFinished(30 * 60 * 1000)) << "scripts/guest-image did not finish";
    ASSERT_EQ(build.exitCode(), 0) << "scripts/guest-image failed";
    const QString guest = QString::fromLocal8Bit(build.readAllStandardOutput()).trimmed().split('\n').last().trimmed();
    const QString served = root + "/www" + QUrl(tovra::machines::CloudImage::image("debian-13")->source.url).path();
    QDir().mkpath(QFileInfo(served).absolutePath());
    ASSERT_TRUE(QFile::link(guest + "/guest.tar.xz", served));
    endsWithTheTest(server);
    server.start(scripts + "image-server", {root + "/www"});
    ASSERT_TRUE(server.waitForReadyRead(30000)) << "scripts/image-server did not start";
    env.insert("TOVRA_IMAGE_MIRROR", QString::fromLatin1(server.readLine().trimmed()));

    // A user with no key at all, and no agent: creation makes Tovra's own key, and the first `vm ssh`
    // gets in with it (ssh reads keys from the account's real home, not from $HOME, so only a key
    // named on the command line reaches the guest).
    env.remove("SSH_AUTH_SOCK");
}

// The background owner (and with it any guest it runs) ends the way a logout ends it.
void endOwners(const QString& root) {
    QProcess pgrep;
    pgrep.start("pgrep", {"-f", "TovraMachines --background"});
    pgrep.waitForFinished();
    for (const QByteArray& pid : pgrep.readAllStandardOutput().split('\n')) {
        if (pid.isEmpty()) continue;
        QFile environ("/proc/" + QString::fromLatin1(pid) + "/environ");
        if (environ.open(QIODevice::ReadOnly) &&
            environ.readAll().contains(("TOVRA_VMS_DIR=" + root + "/vms").toUtf8()))
            ::kill(pid_t(pid.toInt()), SIGTERM);
    }
}

TEST(CliGuest, CreateStartSshStopRemove) {
    if (::geteuid() != 0) GTEST_SKIP() << "building the guest image needs root (mmdebstrap); run as root";
    TovraProcess tovra;
    QProcess server;
    prepareGuest(tovra, server);
    if (::testing::Test::HasFatalFailure()) return;
    const QString root = tovra.home();
    // The background owner (and with it any guest it runs) ends the way a logout ends it, also when
    // an assertion leaves the test early.
    const auto endOwner = qScopeGuard([&root] { endOwners(root); });

    struct Step {
        QStringList arguments;
        QString out;
        int timeoutMinutes;
    };
    const auto runSteps = [&](std::initializer_list<Step> steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.arguments.join(' ').toStdString());
            if (step.arguments.value(1) == "ssh") {
                const TovraRun list = tovra.run({"vm", "list", "--json"});
                EXPECT_EQ(QJsonDocument::fromJson(list.out.toUtf8()).object().value("state").toString(), "running") << list.out.toStdString();
            }
            const TovraRun run = tovra.run(step.arguments, step.timeoutMinutes * 60 * 1000);
            EXPECT_EQ(run.status, 0) << run.err.toStdString();
            EXPECT_EQ(run.out, step.out) << run.err.toStdString();
            if (run.status != 0) return false;
        }
        return true;
    };
    bool alive = runSteps({
        {{"vm", "create", "cli-guest", "--image", "debian-13", "--cpus", "1", "--memory", "1024", "--disk", "4"}, "cli-guest\n", 20},
        {{"vm", "start", "cli-guest", "--wait", "ssh"}, "cli-guest\n", 20},
        {{"vm", "ssh", "cli-guest", "--", "hostname"}, "cli-guest\n", 2},
    });
    EXPECT_TRUE(QFileInfo::exists(root + "/config/ssh/id_ed25519")) << "Tovra made no key of its own";
    EXPECT_TRUE(QDir(root + "/home/.ssh").isEmpty());

    // A forward opened on the running guest reaches its SSH server at once, and is gone once closed.
    if (alive) {
        const TovraRun forward = tovra.run({"vm", "forward", "cli-guest", "22", "-q"});
        EXPECT_EQ(forward.status, 0) << forward.err.toStdString();
        const quint16 port = quint16(forward.out.trimmed().toUInt());
        ASSERT_GT(port, 0) << forward.out.toStdString();
        const auto banner = [port] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(5000)) return QByteArray();
            socket.waitForReadyRead(10000);
            return socket.readLine();
        };
        EXPECT_TRUE(banner().startsWith("SSH-"));
        EXPECT_EQ(tovra.run({"vm", "forwards", "cli-guest", "-q"}).out, QString::number(port) + "\n");
        EXPECT_EQ(tovra.run({"vm", "unforward", "cli-guest", QString::number(port)}).status, 0);
        EXPECT_EQ(banner(), QByteArray());
    }

    // A run without saving changes leaves the disk as it was: a file written and synced then changes
    // no byte of it. (That the guest then boots without the file is the runtime's own guest test.)
    const QString disk = root + "/vms/cli-guest/disk.img";
    const auto digest = [&disk] {
        QFile file(disk);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
    };
    QByteArray before;
    alive = alive && runSteps({{{"vm", "stop", "cli-guest"}, "cli-guest\n", 2}});
    if (alive) before = digest();
    alive = alive && runSteps({
        {{"vm", "start", "cli-guest", "--no-save", "--wait", "ssh"}, "cli-guest\n", 20},
        {{"vm", "ssh", "cli-guest", "--", "touch", "marker", "&&", "sync", "&&", "echo", "written"}, "written\n", 2},
    });
    alive = alive && runSteps({{{"vm", "stop", "cli-guest"}, "cli-guest\n", 2}});
    if (alive) {
        EXPECT_FALSE(before.isEmpty());
        EXPECT_EQ(digest(), before) << "the run without saving changes wrote to the disk";
    }
    runSteps({
        {{"vm", "stop", "cli-guest"}, "cli-guest\n", 2},
        {{"vm", "rm", "cli-guest"}, "cli-guest\n", 1},
    });
    EXPECT_FALSE(QFileInfo::exists(root + "/vms/cli-guest"));
}

// Whether `pid` runs (a zombie nobody reaped yet has ended).
bool alive(pid_t pid) {
    QFile stat("/proc/" + QString::number(pid) + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.mid(end + 2, 1) != "Z";
}

// The pid of the background owner of `root`'s VMs folder; 0 when none runs.
pid_t ownerPid(const QString& root) {
    QProcess pgrep;
    pgrep.start("pgrep", {"-f", "TovraMachines --background"});
    pgrep.waitForFinished();
    for (const QByteArray& pid : pgrep.readAllStandardOutput().split('\n')) {
        QFile environ("/proc/" + QString::fromLatin1(pid) + "/environ");
        if (!pid.isEmpty() && environ.open(QIODevice::ReadOnly) &&
            environ.readAll().contains(("TOVRA_VMS_DIR=" + root + "/vms").toUtf8()))
            return pid_t(pid.toInt());
    }
    return 0;
}

// `tovra vm console NAME` in a pipe: what it shows, and what is typed into it.
struct Console {
    QProcess process;
    QByteArray seen;
    Console(TovraProcess& tovra, const QString& name) {
        process.setProcessEnvironment(tovra.env());
        process.start(TovraProcess::program(), {"vm", "console", name});
    }
    ~Console() {
        process.kill();
        process.waitForFinished();
    }
    // Presses Enter until the shell's prompt shows: a first boot may still be logging in on hvc0,
    // and what is typed meanwhile is lost to the login.
    bool atPrompt(int ms) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            const qsizetype mark = seen.size();
            process.write("\r");
            if (QTest::qWaitFor(
                    [&] {
                        process.waitForReadyRead(50);
                        seen += process.readAllStandardOutput();
                        return seen.indexOf(":~# ", mark) >= 0;
                    },
                    5000))
                return true;
        }
        return false;
    }
    bool waitFor(const QByteArray& text, int ms) {
        return QTest::qWaitFor(
            [&] {
                process.waitForReadyRead(50);
                seen += process.readAllStandardOutput();
                return seen.contains(text);
            },
            ms);
    }
};

// A kill of the machines' owner never pulls a guest's power: the guest runs on through it, the next
// owner takes it over (the same QEMU, its console with what it wrote meanwhile), and its disk is
// whole. The console of a machine started by tovra alone (no window ever asked for it) answers too.
TEST(CliGuest, AKilledOwnerLeavesTheGuestRunningAndTheNextOneAdoptsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "building the guest image needs root (mmdebstrap); run as root";
    TovraProcess tovra;
    QProcess server;
    prepareGuest(tovra, server);
    if (::testing::Test::HasFatalFailure()) return;
    const QString root = tovra.home();
    const QString record =
        root + "/run/tovra/" + tovra::machines::RunFiles::vmsFolderTag(root + "/vms") + "-adopted.run";
    const auto qemuPid = [&record] {
        QFile file(record);
        return file.open(QIODevice::ReadOnly)
                   ? pid_t(QJsonDocument::fromJson(file.readAll()).object().value("pid").toInt())
                   : pid_t(0);
    };
    pid_t qemu = 0;
    const auto endAll = qScopeGuard([&] {
        endOwners(root);
        // A guest no owner took over must not outlive the test either.
        if (qemu > 0 && !QTest::qWaitFor([&] { return !alive(qemu); }, 30000)) ::kill(qemu, SIGKILL);
    });

    const auto ok = [&](const QStringList& arguments, int minutes = 2) {
        const TovraRun run = tovra.run(arguments, minutes * 60 * 1000);
        EXPECT_EQ(run.status, 0) << arguments.join(' ').toStdString() << ": " << run.err.toStdString();
        return run;
    };
    ASSERT_EQ(ok({"vm", "create", "adopted", "--image", "debian-13", "--cpus", "1", "--memory", "1024",
                  "--disk", "4"},
                 20)
                  .status,
              0);
    ASSERT_EQ(ok({"vm", "start", "adopted", "--wait", "ssh"}, 20).status, 0);
    qemu = qemuPid();
    ASSERT_GT(qemu, 0);
    {
        Console console(tovra, "adopted");
        ASSERT_TRUE(console.waitFor("adopted console", 20000)) << console.seen.toStdString();
        ASSERT_TRUE(console.atPrompt(120000)) << console.seen.toStdString();
        console.process.write("echo before-the-\"\"kill\r");
        EXPECT_TRUE(console.waitFor("before-the-kill", 60000)) << console.seen.toStdString();
    }
    EXPECT_EQ(ok({"vm", "ssh", "adopted", "--", "echo kept > marker && sync && echo written"}).out,
              "written\n");

    const pid_t owner = ownerPid(root);
    ASSERT_GT(owner, 0);
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ownerPid(root) == 0; }, 10000));
    QTest::qWait(2000);
    EXPECT_TRUE(alive(qemu)) << "QEMU died with its owner";

    const TovraRun again = ok({"vm", "start", "adopted"});
    EXPECT_TRUE(again.err.contains("Started Tovra Machines in the background")) << again.err.toStdString();
    const TovraRun list = ok({"vm", "list", "--json"});
    EXPECT_EQ(QJsonDocument::fromJson(list.out.toUtf8()).object().value("state").toString(), "running")
        << list.out.toStdString();
    EXPECT_EQ(qemuPid(), qemu) << "the guest was started again";
    EXPECT_TRUE(alive(qemu));
    {
        // What the guest wrote before is kept, and it answers what is typed now.
        Console console(tovra, "adopted");
        EXPECT_TRUE(console.waitFor("before-the-kill", 20000)) << console.seen.toStdString();
        EXPECT_TRUE(console.atPrompt(60000)) << console.seen.toStdString();
        console.process.write("echo after-the-\"\"kill\r");
        EXPECT_TRUE(console.waitFor("after-the-kill", 60000)) << console.seen.toStdString();
    }
    EXPECT_EQ(ok({"vm", "ssh", "adopted", "--",
                  "cat marker && sudo -n test -s /etc/ssh/ssh_host_ed25519_key && echo intact"})
                  .out,
              "kept\nintact\n");
    EXPECT_EQ(ok({"vm", "stop", "adopted"}, 3).out, "adopted\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive(qemu); }, 30000));
    ok({"vm", "rm", "adopted"});
}

} // namespace
