// The QEMU back end for real: the project's Debian guest (scripts/guest-image), made into a machine
// by the creation pipeline through a local image server, booted under QEMU with isolated networking.
// The cases share one machine and run in order in one process: the first boots only into the
// firmware, the second is the guest's first real boot.
#include "ChildProcess.h"
#include "ConsolePeer.h"
#include "FakeBackend.h"
#include "TempDir.h"
#include "machines/console/ConsoleServer.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/library/disks/DiskResize.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMNotifications.h"
#include "machines/runtime/qemu/QemuBackend.h"
#include "support/ImageFixtures.h"

#include <QDirIterator>
#include <QEventLoop>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovra::machines;
using namespace tovra::machines::test;
using namespace tovra::test::images;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

const QString scripts = QStringLiteral(TOVRA_SOURCE_DIR "/scripts/");

bool waitFor(const std::function<bool()>& condition, int seconds) {
    return QTest::qWaitFor(condition, seconds * 1000);
}

// Processes whose command line mentions `text` (our QEMUs name the test's own folder).
QList<pid_t> processesMentioning(const QString& text) {
    QList<pid_t> found;
    const QByteArray needle = text.toLocal8Bit();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || pid == ::getpid()) continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle)) found << pid;
    }
    return found;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything the cases share: the folders, the image server, the SSH key and the machine.
struct Guest {
    TempDir root;
    QProcess server;
    std::optional<ScopedEnv> vms, home, mirror;
    QString key;
    VMConfig config;
    QString folder;
    QString skip;

    Guest() {
        if (QStandardPaths::findExecutable("qemu-system-x86_64").isEmpty() || !QemuHost::detect().firmware) {
            skip = "QEMU or its UEFI firmware is not installed (scripts/setup installs them)";
            return;
        }
        QProcess build;
        build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        build.start(scripts + "guest-image", {"build"});
        if (!build.waitForFinished(30 * 60 * 1000) || build.exitCode() != 0) {
            skip = "scripts/guest-image failed (building the guest needs root)";
            return;
        }
        const QString image =
            QString::fromLocal8Bit(build.readAllStandardOutput()).trimmed().split('\n').last().trimmed();
        const QString served = root.filePath("www" + catalogPath("debian-13"));
        QDir().mkpath(QFileInfo(served).absolutePath());
        QFile::link(image + "/guest.tar.xz", served);
        tovra::test::endsWithTheTest(server);
        server.start(scripts + "image-server", {root.filePath("www")});
        if (!server.waitForReadyRead(30000)) {
            skip = "scripts/image-server did not start";
            return;
        }
        QDir().mkpath(root.filePath("home/.ssh"));
        key = root.filePath("home/.ssh/id_ed25519");
        if (!runTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "tovra-test", "-f", key})
                 .empty()) {
            skip = "ssh-keygen failed";
            return;
        }
        vms.emplace("TOVRA_VMS_DIR", QFile::encodeName(root.filePath("vms")));
        home.emplace("HOME", QFile::encodeName(root.filePath("home")));
        mirror.emplace("TOVRA_IMAGE_MIRROR", server.readLine().trimmed());
        Reports reports;
        config = awaitTask(VMLibrary::create("Runtime Guest", 2, 1024, 4, "debian-13", reports.callback()),
                           kMakeLimitMs);
        folder = root.filePath("vms/" + config.id);
    }
    ~Guest() {
        server.kill();
        server.waitForFinished();
    }

    QemuOptions options() const {
        QemuOptions options;
        options.network = VMNetwork::parse("isolated");
        options.runFolder = root.filePath("run");
        return options;
    }
};

Guest* guest = nullptr;

class QemuGuest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { guest = new Guest; }
    static void TearDownTestSuite() {
        delete guest;
        guest = nullptr;
    }
    void SetUp() override {
        if (!guest->skip.isEmpty()) GTEST_SKIP() << guest->skip.toStdString();
    }
    void TearDown() override {
        if (!guest || !guest->skip.isEmpty()) return;
        // No QEMU of this test outlives it (every one names a file of the test's VMs folder).
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(processesMentioning(guest->root.filePath("vms/")).isEmpty())
            << "a QEMU of the test still runs";
    }
};

// The QEMU process of a running instance (found by the folder its command line names).
pid_t qemuOf(const QString& folder) {
    const QList<pid_t> pids = processesMentioning(folder + "/disk.img");
    return pids.size() == 1 ? pids.first() : 0;
}

} // namespace

TEST_F(QemuGuest, MissingDiskFailsBeforeLaunchWithoutStarting) {
    VMConfig broken = guest->config;
    broken.id = "no-disk";
    QDir().mkpath(guest->root.filePath("vms/no-disk"));
    VMInstance instance(broken, QemuBackend::factory(guest->options()));
    QStringList posted;
    QObject context;
    QObject::connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, &context,
                     [&] { posted << instance.state().description(); });
    instance.start();
    EXPECT_EQ(posted, QStringList{"failed: disk.img: No such file or directory"});
    EXPECT_TRUE(processesMentioning(guest->root.filePath("vms/no-disk")).isEmpty());
}

TEST_F(QemuGuest, GuestStillInItsFirmwareIgnoresThePowerButtonAndIsForcedAtTheDeadline) {
    FakeScheduler clock;
    VMInstance instance(guest->config, QemuBackend::factory(guest->options()), clock);
    instance.start();
    ASSERT_EQ(instance.state(), VMState::starting()) << instance.state().description().toStdString();
    ASSERT_TRUE(waitFor([&] { return instance.state() != VMState::starting(); }, 60));
    ASSERT_EQ(instance.state(), VMState::running()) << instance.state().description().toStdString();
    const pid_t pid = qemuOf(guest->folder);
    ASSERT_NE(pid, 0);
    // The machine's identity and variable store exist from the first start on.
    EXPECT_FALSE(QUuid::fromString(fileBytes(guest->folder + "/machine-id").trimmed()).isNull());
    EXPECT_EQ(QFileInfo(guest->folder + "/efi-vars").size(),
              QFileInfo(QemuHost::detect().firmware->varsTemplate).size());

    instance.stop(30);
    EXPECT_EQ(instance.state(), VMState::stopping());
    // The firmware answers the power button with nothing; the deadline pulls the power.
    clock.advance(30);
    ASSERT_TRUE(waitFor([&] { return instance.state() == VMState::stopped(); }, 30))
        << instance.state().description().toStdString();
    EXPECT_NE(::kill(pid, 0), 0) << "QEMU was not reaped";
}

// The guest's first real boot, then what a user does with a running machine: types on its console
// from two windows at once, logs in with SSH, reboots it from inside (the machine stays running),
// and quits the program, which stops every machine.
TEST_F(QemuGuest, BootsTakesTwoConsolesAndSSHRebootsInPlaceAndStopsWithTheRest) {
    const QByteArray machineID = fileBytes(guest->folder + "/machine-id");
    struct stat varsBefore {};
    ::stat(QFile::encodeName(guest->folder + "/efi-vars"), &varsBefore);

    // The program's registry with the real clock; the back ends report the guest's own power-off.
    bool poweredItselfOff = false;
    const BackendFactory qemu = QemuBackend::factory(guest->options());
    VMManager manager([&](const VMConfig& config) {
        std::unique_ptr<VMBackend> backend = qemu(config);
        QObject::connect(static_cast<QemuBackend*>(backend.get()), &QemuBackend::guestShutdownSeen,
                         [&] { poweredItselfOff = true; });
        return backend;
    });
    const std::shared_ptr<VMInstance> instance = manager.instance(guest->config.id);
    ASSERT_TRUE(instance);
    // A failed step leaves no machine running for the next case, and keeps what the guest printed.
    const auto onFailure = qScopeGuard([&] {
        if (!::testing::Test::HasFailure()) return;
        const QString kept = QDir::temp().filePath("tovra-qemu-guest-console.txt");
        QFile out(kept);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(instance->consoleHistory());
            out.write("\n----- boot log (serial) -----\n");
            out.write(fileBytes(guest->root.filePath("run/" + guest->config.id + ".log")));
        }
        std::fprintf(stderr, "the console and boot log are kept in %s\n", qPrintable(kept));
        if (instance->state().isActive()) {
            instance->forceStop();
            waitFor([&] { return !instance->state().isActive(); }, 60);
        }
    });
    instance->start();
    ASSERT_TRUE(waitFor([&] { return instance->state() != VMState::starting(); }, 60));
    ASSERT_EQ(instance->state(), VMState::running()) << instance->state().description().toStdString();
    EXPECT_TRUE(instance->startedAt());
    EXPECT_EQ(fileBytes(guest->folder + "/machine-id"), machineID);
    struct stat varsAfter {};
    ::stat(QFile::encodeName(guest->folder + "/efi-vars"), &varsAfter);
    EXPECT_EQ(varsAfter.st_ino, varsBefore.st_ino) << "the variable store was made anew";

    // The seed logs the user in on hvc0; bash's prompt names the host.
    const QByteArray prompt = guest->config.user.toUtf8() + "@" + guest->config.id.toUtf8() + ":~";
    ASSERT_TRUE(waitFor([&] { return instance->consoleHistory().contains(prompt); }, 900))
        << "no prompt; the console shows:\n"
        << instance->consoleHistory().right(3000).toStdString();

    // Two console windows on the same machine: each types in turn (the guest's prompt hook reads
    // the terminal's size answer from the console, so typing ahead of a prompt feeds that read), and
    // each sees the guest's answers to both.
    ConsoleServer::setSocketFolderForTesting(guest->root.filePath("sockets"));
    const auto socketFolder = qScopeGuard([] { ConsoleServer::setSocketFolderForTesting({}); });
    ConsoleServer* server = ConsoleServer::server(instance);
    ASSERT_TRUE(server);
    ConsolePeer first(server->path()), second(server->path());
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->clientCount() == 2; }, 10000));
    // Both clients have seen `answer` and, after it, the next prompt.
    const auto bothSee = [&](const QByteArray& answer) {
        const auto seen = [&](ConsolePeer& peer) {
            peer.pump();
            const qsizetype at = peer.received().lastIndexOf(answer);
            return at >= 0 && peer.received().indexOf(prompt, at) > at;
        };
        return QTest::qWaitFor([&] { return seen(first) && seen(second); }, 120000);
    };
    // A third client that never reads (a small receive buffer, as a stopped terminal has) must not
    // cost the reading ones the guest's output: a flood reaches them whole, at the guest's pace,
    // and the silent client is dropped past its bound. QEMU drops what its console socket cannot
    // take at once, so this runs the event loop as the program does (woken by the console, not
    // polled between sleeps) and reads the clients often.
    {
        ConsolePeer silent(server->path());
        const int small = 4096;
        ::setsockopt(silent.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->clientCount() == 3; }, 10000));
        const qsizetype firstBefore = first.received().size(), secondBefore = second.received().size();
        constexpr qsizetype flood = 6000000;
        first.send("head -c 6000000 /dev/zero | tr '\\0' x; echo; echo flood-$((6*7))\r");
        // The marker comes after the flood; the command's echo does not hold it.
        qsizetype firstFrom = firstBefore, secondFrom = secondBefore;
        const auto ended = [](ConsolePeer& peer, qsizetype& from) {
            peer.pump();
            const bool found = peer.received().indexOf("flood-42", from) >= 0;
            from = std::max(from, peer.received().size() - 16);
            return found;
        };
        QEventLoop loop;
        QTimer reading;
        bool done = false;
        QObject::connect(&reading, &QTimer::timeout, [&] {
            const bool firstEnded = ended(first, firstFrom);
            const bool secondEnded = ended(second, secondFrom);
            if (firstEnded && secondEnded) {
                done = true;
                loop.quit();
            }
        });
        reading.start(5);
        QTimer::singleShot(300000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_TRUE(done) << "no end of the flood; the guest is "
                          << (server->holdsGuest() ? "held" : "not held");
        const QByteArray run(flood, 'x');
        for (ConsolePeer* peer : {&first, &second}) {
            const QByteArray got = peer->received().mid(peer == &first ? firstBefore : secondBefore);
            EXPECT_TRUE(got.contains(run)) << "a reading client got " << got.count('x') << " x of " << flood;
        }
        EXPECT_EQ(server->clientCount(), 2) << "the silent client is still served";
        EXPECT_TRUE(bothSee("flood-42"));
    }

    first.send("echo first-$((6*7))\r");
    EXPECT_TRUE(bothSee("first-42")) << instance->consoleHistory().right(2000).toStdString();
    second.send("echo second-$((7*8))\r");
    EXPECT_TRUE(bothSee("second-56")) << instance->consoleHistory().right(2000).toStdString();

    ASSERT_TRUE(waitFor([&] { return !instance->address().isEmpty(); }, 300))
        << "the SSH server never answered";
    const quint16 port = instance->sshPort();
    EXPECT_EQ(instance->address(), "127.0.0.1:" + QString::number(port));
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::MergedChannels);
    ssh.start("ssh", {"-i", guest->key, "-o", "IdentitiesOnly=yes", "-o",
                      "UserKnownHostsFile=" + guest->root.filePath("known_hosts"), "-o",
                      "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "ConnectTimeout=60",
                      "-p", QString::number(port), guest->config.user + "@127.0.0.1",
                      "echo ssh-$((6*7)) $(hostname); sudo -n true"});
    ASSERT_TRUE(ssh.waitForFinished(180000));
    const QByteArray answer = ssh.readAll();
    EXPECT_EQ(ssh.exitCode(), 0) << answer.toStdString();
    EXPECT_TRUE(answer.contains("ssh-42 " + guest->config.id.toUtf8())) << answer.toStdString();
    // The host name resolves in the guest, so sudo says nothing about it.
    EXPECT_FALSE(answer.contains("unable to resolve host")) << answer.toStdString();
    // The guest printed its host keys on its first boot, and SSH was offered only once they were
    // pinned under the machine's alias in the program's known-hosts file.
    EXPECT_TRUE(HostKeys::pinned(guest->folder)) << "no host keys read from the console";
    const QByteArray pinnedHosts = fileBytes(guest->root.filePath("vms/known_hosts"));
    EXPECT_TRUE(pinnedHosts.startsWith("tovra-" + guest->config.id.toUtf8() + " ssh-ed25519 "))
        << pinnedHosts.toStdString();
    EXPECT_TRUE(fileBytes(guest->folder + "/ssh_config").contains("StrictHostKeyChecking yes"));
    // Other programs reach it by name through the entry the run wrote into its folder: the first
    // contact with that known-hosts file, checked strictly against the pinned keys, no key learnt.
    QProcess byName;
    byName.setProcessChannelMode(QProcess::MergedChannels);
    byName.start("ssh", {"-F", guest->folder + "/ssh_config", "-i", guest->key, "-o", "IdentitiesOnly=yes",
                         "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "ConnectTimeout=60",
                         "tovra-" + guest->config.id, "hostname"});
    ASSERT_TRUE(byName.waitForFinished(180000));
    const QByteArray named = byName.readAll();
    EXPECT_EQ(byName.exitCode(), 0) << named.toStdString();
    EXPECT_TRUE(named.contains(guest->config.id.toUtf8())) << named.toStdString();
    EXPECT_EQ(fileBytes(guest->root.filePath("vms/known_hosts")), pinnedHosts);

    // A reboot from inside resets the same QEMU: the machine never leaves "running", and the guest
    // comes back to its console prompt, which both windows see.
    const pid_t pid = qemuOf(guest->folder);
    ASSERT_NE(pid, 0);
    QStringList states;
    QObject watching;
    QObject::connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, &watching,
                     [&] { states << instance->state().description(); });
    const auto logins = [&] { return instance->consoleHistory().count("(automatic login)"); };
    const qsizetype loginsBefore = logins();
    first.send("sudo -n systemctl reboot\r");
    ASSERT_TRUE(waitFor([&] { return logins() > loginsBefore; }, 900))
        << "no login after the reboot; the console shows:\n"
        << instance->consoleHistory().right(3000).toStdString();
    EXPECT_EQ(instance->state(), VMState::running());
    states.removeAll("running");
    EXPECT_EQ(states, QStringList()) << "the machine left running while the guest rebooted";
    EXPECT_EQ(qemuOf(guest->folder), pid) << "the reboot started another QEMU";
    EXPECT_FALSE(poweredItselfOff);
    for (ConsolePeer* peer : {&first, &second}) {
        peer->pump();
        EXPECT_FALSE(peer->ended());
    }

    // Quitting stops every machine: the power button, answered by the guest's own power-off.
    bool allStopped = false;
    manager.stopAll(120, [&] { allStopped = true; });
    EXPECT_EQ(instance->state(), VMState::stopping());
    ASSERT_TRUE(waitFor([&] { return allStopped; }, 200));
    EXPECT_EQ(instance->state(), VMState::stopped()) << instance->state().description().toStdString();
    EXPECT_TRUE(poweredItselfOff) << "the guest was forced off";
    EXPECT_NE(::kill(pid, 0), 0) << "QEMU was not reaped";
    states.removeDuplicates();
    EXPECT_EQ(states, (QStringList{"stopping", "stopped"}));
    // The windows stay open and are told the machine stopped; the history stays for them.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            first.pump();
            return first.received().contains("[tovra] ");
        },
        10000));
    EXPECT_TRUE(instance->consoleHistory().contains("first-42"));
}

// Runs after the first boot of the shared guest (its root file system already fills the 4 GB disk).
TEST_F(QemuGuest, AGrownDiskGrowsTheRootAndARunWithoutSavingChangesLeavesNothing) {
    VMManager manager(QemuBackend::factory(guest->options()));
    const std::shared_ptr<VMInstance> instance = manager.instance(guest->config.id);
    ASSERT_TRUE(instance);
    const auto stopAtEnd = qScopeGuard([&] {
        if (instance->state().isActive()) {
            instance->forceStop();
            waitFor([&] { return !instance->state().isActive(); }, 60);
        }
    });
    const auto ssh = [&](const QString& command) {
        // The guest's answer alone: ssh's own notices (a host key added) go to its error output.
        QProcess process;
        process.start("ssh", {"-i", guest->key, "-o", "IdentitiesOnly=yes", "-o",
                              "UserKnownHostsFile=" + guest->root.filePath("known_hosts"), "-o",
                              "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "ConnectTimeout=60",
                              "-p", QString::number(instance->sshPort()), guest->config.user + "@127.0.0.1", command});
        process.waitForFinished(180000);
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    };
    const auto boot = [&](bool saving) {
        saving ? instance->start() : instance->startWithoutSavingChanges();
        return waitFor([&] { return !instance->address().isEmpty() || !instance->state().isActive(); }, 900) &&
               !instance->address().isEmpty();
    };
    const auto shutDown = [&] {
        instance->stop(120);
        return waitFor([&] { return !instance->state().isActive(); }, 200);
    };
    const auto rootBytes = [&] { return ssh("df -B1 --output=size / | tail -n 1").toLongLong(); };

    // Grown by 2 GB while stopped: cloud-init grows the partition and the file system at the next boot.
    const VMConfig grown = DiskResize::grow(instance->config(), guest->config.diskGB + 2);
    instance->setConfig(grown);
    ASSERT_TRUE(boot(true)) << instance->consoleHistory().right(3000).toStdString();
    const qint64 grownRoot = rootBytes();
    EXPECT_GT(grownRoot, qint64(guest->config.diskGB + 1) << 30) << "df says " << grownRoot;
    EXPECT_EQ(ssh("echo kept > ~/kept && sync && echo ok"), "ok");
    ASSERT_TRUE(shutDown());
    guest->config = grown;

    // A run without saving changes: its file is gone after the next start; the one before stays.
    QStringList notices;
    QObject::connect(instance.get(), &VMInstance::notice, [&](const QString& text) { notices << text; });
    ASSERT_TRUE(boot(false)) << instance->consoleHistory().right(3000).toStdString();
    EXPECT_TRUE(instance->discardsChanges());
    EXPECT_EQ(ssh("echo gone > ~/gone && sync && cat ~/kept"), "kept");
    ASSERT_TRUE(shutDown());
    EXPECT_TRUE(notices.contains(VMInstance::changesGoneNotice())) << notices.join('\n').toStdString();

    ASSERT_TRUE(boot(true)) << instance->consoleHistory().right(3000).toStdString();
    EXPECT_EQ(ssh("cat ~/kept; test -e ~/gone && echo still-there || echo gone-indeed"), "kept\ngone-indeed");
    EXPECT_EQ(rootBytes(), grownRoot);
    ASSERT_TRUE(shutDown());
}

namespace {

// Runs the calling thread (and the processes it starts from now on) inside the namespace of
// scripts/vm-netns, and back out at the end of the scope.
class InsideNamespace {
public:
    explicit InsideNamespace(const QString& name) {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(QFile::encodeName("/var/run/netns/" + name), O_RDONLY | O_CLOEXEC);
        m_inside = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InsideNamespace() {
        if (m_inside) ::setns(m_home, CLONE_NEWNET);
        if (m_home >= 0) ::close(m_home);
    }
    InsideNamespace(const InsideNamespace&) = delete;
    InsideNamespace& operator=(const InsideNamespace&) = delete;
    bool inside() const { return m_inside; }

private:
    int m_home = -1;
    bool m_inside = false;
};

// Whether an SSH server's banner arrives from `host` port 22 within a few seconds.
bool sshBanner(const QString& host) {
    QTcpSocket socket;
    socket.connectToHost(host, 22);
    if (!socket.waitForConnected(3000)) return false;
    while (socket.bytesAvailable() < 4 && socket.waitForReadyRead(3000)) {
    }
    return socket.peek(4) == "SSH-";
}

} // namespace

TEST_F(QemuGuest, OnABridgeTheAddressComesFromTheDHCPServersLeases) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace with a bridge needs root";
    QProcess netns;
    netns.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    netns.start(scripts + "vm-netns", {"start", "tovra-runtime-test"});
    ASSERT_TRUE(netns.waitForFinished(60000));
    if (netns.exitCode() != 0) GTEST_SKIP() << "this machine cannot make a network namespace with a bridge";
    QHash<QString, QString> made;
    for (const QByteArray& line : netns.readAllStandardOutput().split('\n'))
        if (const qsizetype space = line.indexOf(' '); space > 0)
            made.insert(QString::fromUtf8(line.left(space)), QString::fromUtf8(line.mid(space + 1)));
    const auto cleanUp = qScopeGuard([] {
        QProcess::execute(scripts + "vm-netns", {"stop", "tovra-runtime-test"});
    });

    InsideNamespace inside(made.value("namespace"));
    ASSERT_TRUE(inside.inside());
    QemuOptions options = guest->options();
    options.network = VMNetwork::parse("bridge:" + made.value("bridge"), made.value("leases"));
    VMInstance instance(guest->config, QemuBackend::factory(options));
    instance.start();
    ASSERT_TRUE(waitFor([&] { return instance.state() != VMState::starting(); }, 60));
    ASSERT_EQ(instance.state(), VMState::running()) << instance.state().description().toStdString();
    EXPECT_EQ(instance.sshPort(), 0);
    ASSERT_TRUE(waitFor([&] { return !instance.address().isEmpty(); }, 600))
        << "no lease; the console shows:\n"
        << instance.consoleHistory().right(2000).toStdString();
    EXPECT_TRUE(instance.address().startsWith("10.213.7.")) << instance.address().toStdString();
    EXPECT_TRUE(fileBytes(made.value("leases")).contains(instance.address().toUtf8()));

    // The lease comes before the SSH server is up.
    ASSERT_TRUE(waitFor([&] { return sshBanner(instance.address()); }, 600))
        << "the SSH server never answered";
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::MergedChannels);
    ssh.start("ssh", {"-i", guest->key, "-o", "IdentitiesOnly=yes", "-o",
                      "UserKnownHostsFile=" + guest->root.filePath("known_hosts_bridge"), "-o",
                      "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "ConnectTimeout=60",
                      guest->config.user + "@" + instance.address(), "hostname"});
    ASSERT_TRUE(ssh.waitForFinished(180000));
    const QByteArray answer = ssh.readAll();
    EXPECT_EQ(ssh.exitCode(), 0) << answer.toStdString();
    EXPECT_TRUE(answer.contains(guest->config.id.toUtf8())) << answer.toStdString();

    // Powered off by the guest or, should it still be busy booting, by the deadline.
    instance.stop(30);
    ASSERT_TRUE(waitFor([&] { return !instance.state().isActive(); }, 60));
    EXPECT_EQ(instance.state(), VMState::stopped()) << instance.state().description().toStdString();
}
