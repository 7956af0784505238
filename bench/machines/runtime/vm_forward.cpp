// tovra-bench-vm-forward: starts a machine of the VMs folder (TOVRA_VMS_DIR) under QEMU with isolated
// networking, waits for its SSH server, then measures for bench/machines/runtime/forward.sh and
// prints on standard output, in milliseconds and seconds:
//   "FORWARD_MS ALIAS_S PLAIN_S APPLIED_MS SSHD_MS"
//   FORWARD_MS  a forward added on the running machine until a connection through it gets the first
//               byte of a guest service that answers at once (a small listener started over SSH),
//               the median of ROUNDS, each on a new port;
//   ALIAS_S     `ssh tovra-<id> true` through the Include line in ~/.ssh/config (made here, HOME
//               being the benchmark's own; the file and key are named, as ssh reads the account's
//               home, not HOME), the mean of ROUNDS;
//   PLAIN_S     `ssh -p P user@127.0.0.1 true` with the entry's options spelt out, alternating with
//               the former in the same run;
//   APPLIED_MS  the part of FORWARD_MS until QEMU had opened the forward;
//   SSHD_MS     the same as FORWARD_MS for the guest's port 22 until its SSH banner: the guest's
//               server starting a session for each connection, which under emulation dwarfs the
//               forward itself.
// Usage: tovra-bench-vm-forward ID [ROUNDS]
#include "machines/library/VMLibrary.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/access/SSHConfig.h"
#include "machines/library/records/VMFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <optional>
#include <utility>
#include <cstdio>

using namespace tovra::machines;

namespace {

constexpr int sshLimitMs = 15 * 60 * 1000;

std::optional<VMConfig> record(const QString& id) {
    for (const VMConfig& config : VMLibrary::all())
        if (config.id == id) return config;
    return std::nullopt;
}

quint16 freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The guest's answering service: it accepts and says "up" at once, so a connection through a
// forward is timed, not a server's start of a session.
constexpr quint16 answerPort = 8022;
constexpr char answerScript[] = R"(import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8022))
s.listen(16)
while True:
    c, _ = s.accept()
    c.sendall(b"up\n")
    c.close()
)";

// Connects to 127.0.0.1:`port` until the guest's service has sent `greeting` through it.
bool greetedThrough(quint16 port, const QByteArray& greeting) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return false;
    while (socket.bytesAvailable() < greeting.size())
        if (!socket.waitForReadyRead(5000)) return false;
    return socket.peek(greeting.size()) == greeting;
}

// Starts the answering service in the guest over SSH, detached from the session.
bool startAnswering(const QStringList& ssh) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ssh"),
                  ssh + QStringList{QStringLiteral(
                            "cat > /tmp/answer.py && "
                            "{ setsid python3 /tmp/answer.py </dev/null >/dev/null 2>&1 & } && "
                            // Listening (port 8022 is 1F56, state 0A), so the first round finds it up.
                            "for i in $(seq 600); do grep -q ':1F56 00000000:0000 0A' /proc/net/tcp && exit 0; "
                            "sleep 0.1; done; echo 'the service did not listen'; exit 1")});
    process.write(answerScript);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "starting the guest's service: %s\n", process.readAll().constData());
        return false;
    }
    return true;
}

// Seconds `ssh ARGUMENTS true` took; negative when it failed.
double timedSSH(const QStringList& arguments) {
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    ssh.start(QStringLiteral("ssh"), arguments + QStringList{QStringLiteral("true")});
    if (!ssh.waitForFinished(120000) || ssh.exitCode() != 0) {
        std::fprintf(stderr, "ssh %s: %s\n", qPrintable(arguments.join(u' ')), ssh.readAll().constData());
        return -1;
    }
    return clock.nsecsElapsed() / 1e9;
}

double mean(const QList<double>& values) {
    double sum = 0;
    for (const double v : values)
        sum += v;
    return sum / double(values.size());
}

int measure(VMInstance& instance, int rounds) {
    const VMConfig& config = instance.config();
    if (!QTest::qWaitFor([&] { return !instance.address().isEmpty(); }, sshLimitMs)) {
        std::fprintf(stderr, "no SSH: %s\n", qPrintable(instance.state().description()));
        return 1;
    }
    const QString home = QDir::homePath();

    const QString vms = VMLibrary::directory();
    const QString alias = SSHConfig::hostAlias(config.id);
    // ssh reads ~/.ssh of the account, not of HOME: the benchmark's configuration and key are named.
    const QStringList common{QStringLiteral("-F"),
                             home + QStringLiteral("/.ssh/config"),
                             QStringLiteral("-i"),
                             home + QStringLiteral("/.ssh/id_ed25519"),
                             QStringLiteral("-o"),
                             QStringLiteral("IdentitiesOnly=yes"),
                             QStringLiteral("-o"),
                             QStringLiteral("BatchMode=yes")};
    // The entry's own options, spelt out.
    const QStringList plain = common + QStringList{QStringLiteral("-p"),
                                                   QString::number(instance.sshPort()),
                                                   QStringLiteral("-o"),
                                                   QStringLiteral("HostKeyAlias=") + alias,
                                                   QStringLiteral("-o"),
                                                   QStringLiteral("UserKnownHostsFile=") +
                                                       QDir(vms).filePath(QLatin1String(VMFiles::knownHosts)),
                                                   QStringLiteral("-o"),
                                                   HostKeys::pinned(QDir(vms).filePath(config.id))
                                                       ? QStringLiteral("StrictHostKeyChecking=yes")
                                                       : QStringLiteral("StrictHostKeyChecking=accept-new"),
                                                   config.user + QStringLiteral("@127.0.0.1")};
    // `ssh tovra-<id>` as a user runs it: the Include line in ~/.ssh/config (made first: both kinds
    // of command name the file).
    const auto added = SSHConfig::addInclude(home + QStringLiteral("/.ssh"), vms);
    if (added.kind == SSHConfig::IncludeOutcome::Kind::refused) {
        std::fprintf(stderr, "include: %s\n", qPrintable(added.message));
        return 1;
    }
    if (!startAnswering(plain)) return 1;

    // The milliseconds from asking for a forward of `guestPort` until `greeting` came through it,
    // and until QEMU had opened it; the forward is removed again.
    const auto timeForward = [&](quint16 guestPort, const QByteArray& greeting) -> std::optional<std::pair<double, double>> {
        const PortForward forward{guestPort, freePort()};
        QElapsedTimer clock;
        clock.start();
        QString error = QStringLiteral("<no answer>");
        instance.addForward(forward, [&](const QString& said) { error = said; });
        const bool answered = QTest::qWaitFor([&] { return error != QStringLiteral("<no answer>"); }, 10000);
        const double opened = clock.nsecsElapsed() / 1e6;
        if (!answered || !error.isEmpty() || !greetedThrough(forward.hostPort, greeting)) {
            std::fprintf(stderr, "forward %s: %s\n", qPrintable(forward.text()), qPrintable(error));
            return std::nullopt;
        }
        const double reached = clock.nsecsElapsed() / 1e6;
        error = QStringLiteral("<no answer>");
        instance.removeForward(forward, [&](const QString& said) { error = said; });
        if (!QTest::qWaitFor([&] { return error != QStringLiteral("<no answer>"); }, 10000) || !error.isEmpty()) {
            std::fprintf(stderr, "removing %s: %s\n", qPrintable(forward.text()), qPrintable(error));
            return std::nullopt;
        }
        return std::pair{reached, opened};
    };
    QList<double> forwards, applied, sshd;
    for (int round = 0; round < rounds; ++round) {
        const auto service = timeForward(answerPort, "up\n");
        const auto server = timeForward(22, "SSH-");
        if (!service || !server) return 1;
        forwards.append(service->first);
        applied.append(service->second);
        sshd.append(server->first);
    }
    std::sort(forwards.begin(), forwards.end());
    std::sort(applied.begin(), applied.end());
    std::sort(sshd.begin(), sshd.end());

    const QStringList byName = common + QStringList{alias};
    // A first contact of each kind outside the figures.
    if (timedSSH(byName) < 0 || timedSSH(plain) < 0) return 1;
    QList<double> aliasTimes, plainTimes;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first, so a machine getting busier or quieter favours neither.
        const bool aliasFirst = round % 2 == 0;
        const double first = timedSSH(aliasFirst ? byName : plain);
        const double second = timedSSH(aliasFirst ? plain : byName);
        if (first < 0 || second < 0) return 1;
        aliasTimes.append(aliasFirst ? first : second);
        plainTimes.append(aliasFirst ? second : first);
    }
    std::printf("%.1f %.4f %.4f %.1f %.1f\n", forwards[forwards.size() / 2], mean(aliasTimes), mean(plainTimes),
                applied[applied.size() / 2], sshd[sshd.size() / 2]);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty() || arguments.size() > 2) {
        std::fprintf(stderr, "usage: tovra-bench-vm-forward ID [ROUNDS]\n");
        return 2;
    }
    const int rounds = std::max(1, arguments.value(1, QStringLiteral("8")).toInt());
    const auto config = record(arguments[0]);
    if (!config) {
        std::fprintf(stderr, "tovra-bench-vm-forward: no machine %s\n", qPrintable(arguments[0]));
        return 2;
    }
    QTemporaryDir run;
    QemuOptions options;
    options.network = VMNetwork::parse("isolated");
    options.runFolder = run.path();
    VMInstance instance(*config, QemuBackend::factory(options));
    instance.start();
    int status = 1;
    try {
        status = measure(instance, rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovra-bench-vm-forward: %s\n", error.what());
    }
    instance.stop(30);
    if (!QTest::qWaitFor([&] { return !instance.state().isActive(); }, 60000)) {
        instance.forceStop();
        if (!QTest::qWaitFor([&] { return !instance.state().isActive(); }, 10000))
            std::fprintf(stderr, "tovra-bench-vm-forward: the machine did not stop\n");
    }
    return status;
}
