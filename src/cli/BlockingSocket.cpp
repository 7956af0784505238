/*
 * Sockets here are non-blocking underneath and made to look blocking: a call is tried first, and
 * when it would have to wait, waitFor() sleeps in poll() until the descriptor is ready or the
 * deadline passes. connectLocal() and connectHost() build addresses for connectTo(), which opens
 * m_fd; writeAll() and readSome() then work on it. m_fd is the only state, owned by the object,
 * and -1 means there is no socket.
 */
#include "BlockingSocket.h"

#include <QFile>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace tovra::cli {

BlockingSocket::~BlockingSocket() {
    close();
}

BlockingSocket::BlockingSocket(BlockingSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

BlockingSocket& BlockingSocket::operator=(BlockingSocket&& other) noexcept {
    if (this != &other) {
        // The socket held so far goes first; overwriting m_fd would leak its descriptor.
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void BlockingSocket::close() {
    // m_fd becomes -1 before the descriptor is closed, so a second call, or the destructor of a
    // moved-from object, does nothing.
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

bool BlockingSocket::waitFor(short events, QDeadlineTimer deadline) const {
    while (true) {
        const qint64 left = deadline.remainingTime();
        pollfd watched{m_fd, events, 0};
        // A deadline that never expires reports -1, which poll() takes as no limit; an expired one
        // reports 0, so poll() looks once and returns.
        const int ready = ::poll(&watched, 1, left < 0 ? -1 : int(std::min<qint64>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool BlockingSocket::connectTo(int family, const sockaddr* address, socklen_t length, QDeadlineTimer deadline) {
    close();
    m_fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    while (::connect(m_fd, address, length) != 0) {
        if (errno == EINTR) continue;
        // A Unix listener whose queue is full refuses at once instead of holding the attempt open;
        // it is busy, not gone, so the attempt is made again until the deadline.
        if (errno == EAGAIN && family == AF_UNIX && !deadline.hasExpired()) {
            QThread::msleep(10);
            continue;
        }
        int problem = 0;
        socklen_t size = sizeof problem;
        // An attempt in progress makes the socket writable when it ends, whether it worked or not;
        // SO_ERROR tells which.
        if (errno != EINPROGRESS || !waitFor(POLLOUT, deadline) ||
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &problem, &size) != 0 || problem != 0) {
            close();
            return false;
        }
        break;
    }
    return true;
}

bool BlockingSocket::connectLocal(const QString& path, QDeadlineTimer deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // One byte must stay free for the terminating zero that address{} already holds: with a
    // 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    return connectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline);
}

bool BlockingSocket::connectHost(const QString& host, quint16 port, QDeadlineTimer deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0) return false;
    bool connected = false;
    // A name can resolve to several addresses; they are tried in the resolver's order until one
    // accepts, all under the same deadline.
    for (const addrinfo* entry = found; entry && !connected && !deadline.hasExpired(); entry = entry->ai_next)
        connected = connectTo(entry->ai_family, entry->ai_addr, entry->ai_addrlen, deadline);
    ::freeaddrinfo(found);
    return connected;
}

bool BlockingSocket::writeAll(QByteArrayView bytes, QDeadlineTimer deadline) {
    qsizetype done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error and a false result; without it
        // SIGPIPE would end the process.
        const ssize_t sent = ::send(m_fd, bytes.data() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (sent > 0) {
            done += sent;
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return m_fd >= 0;
}

bool BlockingSocket::readSome(QByteArray& buffer, QDeadlineTimer deadline) {
    char chunk[4096];
    while (m_fd >= 0) {
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            buffer.append(chunk, got);
            return true;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN, deadline)) return false;
    }
    return false;
}

} // namespace tovra::cli
