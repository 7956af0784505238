#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QString>
#include <sys/socket.h>

namespace tovra::cli {

// A stream socket used the way a short command uses one: connect, write, wait for the answer, each
// bounded by a deadline. The command does nothing else meanwhile, so there is no event loop to
// share; and plain sockets spare every `tovra` start the network library and the libraries behind
// it, which cost a listing more than reading its records.
class BlockingSocket {
public:
    BlockingSocket() = default;
    ~BlockingSocket();
    BlockingSocket(BlockingSocket&& other) noexcept;
    BlockingSocket& operator=(BlockingSocket&& other) noexcept;
    BlockingSocket(const BlockingSocket&) = delete;
    BlockingSocket& operator=(const BlockingSocket&) = delete;

    // Connects to the Unix socket at `path`; false when nothing listens there by the deadline.
    bool connectLocal(const QString& path, QDeadlineTimer deadline);
    // Connects to host:port (an address or a name); false when nothing accepts by the deadline.
    bool connectHost(const QString& host, quint16 port, QDeadlineTimer deadline);

    bool isConnected() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }

    // Writes all of `bytes`; false when the peer is gone or the deadline passes first.
    bool writeAll(QByteArrayView bytes, QDeadlineTimer deadline);
    // Waits for bytes and appends what has arrived to `buffer`; false at the end of the stream, on
    // an error, or when the deadline passes with nothing.
    bool readSome(QByteArray& buffer, QDeadlineTimer deadline);
    void close();

private:
    bool connectTo(int family, const sockaddr* address, socklen_t length, QDeadlineTimer deadline);
    bool waitFor(short events, QDeadlineTimer deadline) const;

    int m_fd = -1;
};

} // namespace tovra::cli
