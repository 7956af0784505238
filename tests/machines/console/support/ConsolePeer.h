#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovra::machines::test {

// One raw client of a console socket, read without blocking so that a server running on the
// same thread keeps being served while the test waits.
class ConsolePeer {
public:
    explicit ConsolePeer(const QString& path) {
        const QByteArray bytes = QFile::encodeName(path);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, bytes.constData(), std::min<std::size_t>(bytes.size(), 107));
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~ConsolePeer() { close(); }
    ConsolePeer(const ConsolePeer&) = delete;
    ConsolePeer& operator=(const ConsolePeer&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    const QByteArray& received() const { return m_received; }
    bool ended() const { return m_ended; }

    // Takes whatever has arrived.
    void pump() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_received.append(buffer, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) m_ended = true;
            return;
        }
    }

    // Runs the event loop until `size` bytes have arrived (or the connection ended).
    bool waitForSize(qsizetype size, int timeoutMs = 20000) {
        return QTest::qWaitFor(
                   [&] {
                       pump();
                       return m_received.size() >= size || m_ended;
                   },
                   timeoutMs) &&
               m_received.size() >= size;
    }
    // Waits for exactly `expected` to have arrived since the last take(), then forgets it.
    QByteArray take(qsizetype size, int timeoutMs = 20000) {
        waitForSize(size, timeoutMs);
        QByteArray head = m_received.left(size);
        m_received.remove(0, head.size());
        return head;
    }
    bool waitForEnd(int timeoutMs = 20000) {
        return QTest::qWaitFor(
            [&] {
                pump();
                return m_ended;
            },
            timeoutMs);
    }

    void send(const QByteArray& bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (errno != EAGAIN && errno != EINTR)
                return;
        }
    }
    // Runs the event loop until the server has read every byte this peer sent: a Unix socket's
    // send queue empties only when the reader took the bytes, and a server on this thread handles
    // what it read before the loop comes back here.
    bool waitUntilRead(int timeoutMs = 20000) {
        return QTest::qWaitFor(
            [&] {
                int queued = 0;
                return ::ioctl(m_fd, SIOCOUTQ, &queued) == 0 && queued == 0;
            },
            timeoutMs);
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_ended = false;
    QByteArray m_received;
};

} // namespace tovra::machines::test
