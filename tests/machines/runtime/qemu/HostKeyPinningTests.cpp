// Keys read from a console stream, pinned, and the machine's entry then used by the real OpenSSH
// client against a real server on the loopback: the first contact is checked, a different server
// under the same name is refused, and nothing listening reads as a refused connection.
#include "ChildProcess.h"
#include "TempDir.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/access/SSHConfig.h"
#include "machines/runtime/boot/HostKeyReader.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tovra::machines;
using tovra::test::TempDir;

namespace {

QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool keygen(const QString& file) {
    return QProcess::execute(QStringLiteral("ssh-keygen"),
                             {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                              QStringLiteral("-N"), QString(), QStringLiteral("-f"), file}) == 0;
}

quint16 freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A throwaway sshd on 127.0.0.1 with a host key of its own, letting in `userKey` as the current user.
struct Server {
    TempDir folder;
    QProcess process;
    quint16 port = freePort();
    QString hostKey = folder.filePath(QStringLiteral("host_key"));

    ~Server() {
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }

    bool start(const QString& userKey) {
        if (!keygen(hostKey)) return false;
        QFile::copy(userKey + QStringLiteral(".pub"), folder.filePath(QStringLiteral("authorized_keys")));
        QFile config(folder.filePath(QStringLiteral("sshd_config")));
        if (!config.open(QIODevice::WriteOnly)) return false;
        config.write(
            "ListenAddress 127.0.0.1\nPort " + QByteArray::number(port) + "\nHostKey " +
            QFile::encodeName(hostKey) + "\nAuthorizedKeysFile " +
            QFile::encodeName(folder.filePath(QStringLiteral("authorized_keys"))) +
            "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\nPidFile none\n");
        config.close();
        tovra::test::endsWithTheTest(process);
        process.start(QStringLiteral("/usr/sbin/sshd"),
                      {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), config.fileName()});
        return QTest::qWaitFor(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(200) && socket.waitForReadyRead(500) &&
                       socket.peek(4) == "SSH-";
            },
            10000);
    }
    // What the guest's first boot prints on its console for this server's key, in pieces.
    QByteArray consoleBlock() const {
        return "[  OK  ] Started ssh.service\r\n-----BEGIN SSH HOST KEY KEYS-----\r\n" +
               read(hostKey + QStringLiteral(".pub")).trimmed() + "\r\n-----END SSH HOST KEY KEYS-----\r\n";
    }
};

} // namespace

TEST(HostKeyPinning, TheFirstContactIsCheckedAgainstThePinnedKeysAndAnImpostorIsRefused) {
    if (QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty() || !QFile::exists("/usr/sbin/sshd"))
        GTEST_SKIP() << "the OpenSSH client and server are not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "sshd runs only as root here (privilege separation)";
    TempDir home;
    const QString userKey = home.filePath(QStringLiteral("id_ed25519"));
    ASSERT_TRUE(keygen(userKey));
    Server guest, impostor;
    ASSERT_TRUE(guest.start(userKey)) << guest.process.readAllStandardError().toStdString();
    ASSERT_TRUE(impostor.start(userKey)) << impostor.process.readAllStandardError().toStdString();

    // The runtime's part: the keys from the console stream, split across reads, pinned.
    HostKeyReader reader;
    const QByteArray stream = guest.consoleBlock();
    bool complete = false;
    for (qsizetype at = 0; at < stream.size(); at += 5)
        complete =
            reader.feed(QByteArrayView(stream).sliced(at, std::min<qsizetype>(5, stream.size() - at))) ||
            complete;
    ASSERT_TRUE(complete);
    const QString knownHosts = home.filePath(QStringLiteral("known_hosts"));
    HostKeys::pin(knownHosts, SSHConfig::hostAlias(QStringLiteral("dev-box")), reader.keys());
    const QByteArray pinned = read(knownHosts);

    VMConfig config;
    config.id = QStringLiteral("dev-box");
    config.name = QStringLiteral("dev-box");
    config.user = QString::fromLocal8Bit(qgetenv("USER").isEmpty() ? "root" : qgetenv("USER"));
    const auto sshTo = [&](quint16 port) {
        SSHConfig::write(home.path(), config,
                         {QStringLiteral("127.0.0.1"), port, knownHosts, {userKey}, /*pinned*/ true});
        QProcess ssh;
        ssh.setProcessChannelMode(QProcess::MergedChannels);
        ssh.start(QStringLiteral("ssh"),
                  {QStringLiteral("-F"), home.filePath(QStringLiteral("ssh_config")), QStringLiteral("-o"),
                   QStringLiteral("BatchMode=yes"), QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10"),
                   QStringLiteral("tovra-dev-box"), QStringLiteral("echo pinned-$((6*7))")});
        EXPECT_TRUE(ssh.waitForFinished(30000));
        return std::pair{ssh.exitCode(), QString::fromUtf8(ssh.readAll())};
    };

    const auto [status, answer] = sshTo(guest.port);
    EXPECT_EQ(status, 0) << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("pinned-42"))) << answer.toStdString();
    // Another server answering at the machine's address: refused, and not learnt.
    const auto [refused, words] = sshTo(impostor.port);
    EXPECT_EQ(refused, 255);
    EXPECT_TRUE(words.contains(QStringLiteral("REMOTE HOST IDENTIFICATION HAS CHANGED")) ||
                words.contains(QStringLiteral("Host key verification failed")))
        << words.toStdString();
    // Nothing listening (the machine is off): a refused connection, not a wrong host.
    const auto [off, offWords] = sshTo(freePort());
    EXPECT_EQ(off, 255);
    EXPECT_TRUE(offWords.contains(QStringLiteral("Connection refused"))) << offWords.toStdString();
    EXPECT_EQ(read(knownHosts), pinned);
}
