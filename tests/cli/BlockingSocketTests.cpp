// The plain socket under tovra's control-socket client and its SSH wait: every wait ends by its
// deadline or the peer's end, and what is written arrives whole.
#include "cli/BlockingSocket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using tovra::cli::BlockingSocket;

namespace {

// A listening Unix socket made with plain calls, so that the peer's side runs on a thread of its
// own without an event loop; accepted connections are handed to `serve`.
class UnixListener {
public:
    explicit UnixListener(const QString& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = path.toLocal8Bit();
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~UnixListener() { ::close(m_fd); }
    bool listening() const { return m_listening; }
    int accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    QString m_path;
    int m_fd = -1;
    bool m_listening = false;
};

// A socket connected to a Unix listener of the test's own; `peer` is the accepted other end,
// driven with plain calls.
class ConnectedSocket : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.listening());
        ASSERT_TRUE(socket.connectLocal(path, QDeadlineTimer(2000)));
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("owner.sock"));
    UnixListener listener{path};
    BlockingSocket socket;
    int peer = -1;
};

} // namespace

TEST(BlockingSocket, ConnectsOnlyWhereSomethingListens) {
    QTemporaryDir folder;
    BlockingSocket socket;
    EXPECT_FALSE(socket.connectLocal(folder.filePath(QStringLiteral("none.sock")), QDeadlineTimer(2000)));
    EXPECT_FALSE(socket.isConnected());
    // A path longer than a socket address holds is refused, not cut short to some other path.
    EXPECT_FALSE(socket.connectLocal(folder.filePath(QString(200, QLatin1Char('s'))), QDeadlineTimer(2000)));

    UnixListener listener(folder.filePath(QStringLiteral("owner.sock")));
    ASSERT_TRUE(listener.listening());
    EXPECT_TRUE(socket.connectLocal(folder.filePath(QStringLiteral("owner.sock")), QDeadlineTimer(2000)));
    EXPECT_TRUE(socket.isConnected());

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const quint16 open = server.serverPort();
    BlockingSocket tcp;
    EXPECT_TRUE(tcp.connectHost(QStringLiteral("127.0.0.1"), open, QDeadlineTimer(2000)));
    server.close();
    EXPECT_FALSE(tcp.connectHost(QStringLiteral("127.0.0.1"), open, QDeadlineTimer(2000)));
}

// A peer that answers, one that is silent and one that hangs up: the reads return what came, give
// up at the deadline, and see the end.
TEST_F(ConnectedSocket, ReadsWhatArrivesAndStopsAtTheDeadlineOrTheEnd) {

    QByteArray buffer;
    QElapsedTimer waited;
    waited.start();
    EXPECT_FALSE(socket.readSome(buffer, QDeadlineTimer(200)));
    EXPECT_GE(waited.elapsed(), 150) << "a silent peer was not waited for";
    EXPECT_TRUE(buffer.isEmpty());

    ASSERT_EQ(::write(peer, "SSH-2.0-x\n", 10), 10);
    EXPECT_TRUE(socket.readSome(buffer, QDeadlineTimer(2000)));
    EXPECT_EQ(buffer, QByteArray("SSH-2.0-x\n"));

    ::close(peer);
    EXPECT_FALSE(socket.readSome(buffer, QDeadlineTimer(2000)));
    EXPECT_EQ(buffer, QByteArray("SSH-2.0-x\n"));
}

// More than the socket buffers hold at once arrives whole and in order while the peer reads; a
// peer that has gone fails the write instead of killing the program with SIGPIPE.
TEST_F(ConnectedSocket, WritesEverythingAndFailsOnAGonePeer) {

    QByteArray sent(4 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 % 251);
    QByteArray received;
    std::thread reader([&] {
        char chunk[65536];
        ssize_t got = 0;
        while (received.size() < sent.size() && (got = ::read(peer, chunk, sizeof chunk)) > 0) received.append(chunk, got);
    });
    EXPECT_TRUE(socket.writeAll(sent, QDeadlineTimer(20000)));
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);

    ::close(peer);
    bool failed = false;
    for (int attempt = 0; attempt < 10 && !failed; ++attempt) failed = !socket.writeAll(QByteArray(65536, 'x'), QDeadlineTimer(2000));
    EXPECT_TRUE(failed);
}
