/*
 * Plays the engine's side of HTTP exchanges over a Unix socket. The constructor binds and listens
 * before it starts the accept thread, so a client can connect as soon as it returns. Each accepted
 * connection runs the script on its own thread and is closed when the script returns. One mutex
 * guards the recorded requests and the list of those threads.
 */
#include "ScriptedServer.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovra::test {

QByteArray ScriptedConnection::readRequest() {
    QByteArray data = m_pending;
    char buffer[4096];
    auto readMore = [&] {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, n);
        return true;
    };
    qsizetype end;
    while ((end = data.indexOf("\r\n\r\n")) < 0)
        if (!readMore()) {
            m_server->recordRequest(data);
            return data;
        }
    qsizetype length = 0;
    for (const QByteArray& line : data.left(end).split('\n'))
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    // With the blank line at 50 and a Content-Length of 10, the request is 50 + 4 + 10 = 64 bytes;
    // if 70 arrived, the last 6 wait in m_pending for the next call.
    const qsizetype total = end + 4 + length;
    while (data.size() < total)
        if (!readMore()) break;
    m_pending = data.mid(total);
    m_server->recordRequest(data.left(total));
    return data.left(total);
}

void ScriptedConnection::send(const QByteArray& bytes) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the test process.
        const ssize_t n =
            ::send(m_fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
        if (n <= 0) return; // the client went away; the test sees that on its side
        offset += n;
    }
}

void ScriptedConnection::sendChunk(const QByteArray& body) {
    // The size is in hexadecimal: 26 bytes go out under "1a". An empty body gives "0\r\n\r\n",
    // which ends a chunked response.
    send(QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n");
}

bool ScriptedConnection::waitForClientClose(int ms) {
    char buffer[4096];
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms);
        if (ready <= 0) return false;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

void ScriptedConnection::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

ScriptedServer::ScriptedServer(Script script) : m_script(std::move(script)) {
    m_path = m_dir.filePath(QStringLiteral("engine.sock"));
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = m_path.toUtf8();
    if (m_listener < 0 || size_t(path.size()) >= sizeof(address.sun_path))
        throw std::runtime_error("scripted server: no socket");
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 256) != 0)
        throw std::runtime_error(std::string("scripted server: ") + std::strerror(errno));
    m_acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    // Set before the shutdown wakes accept4, so the loop sees it and returns instead of retrying.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    // Only the accept thread adds handlers, so after its join the list is stable. Taking m_lock
    // here could deadlock with a script that is recording a request. The joins last until every
    // script has returned.
    for (std::thread& handler : m_handlers)
        handler.join();
}

void ScriptedServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping || errno == EINVAL) return;
            continue;
        }
        ++m_accepted;
        std::lock_guard guard(m_lock);
        m_handlers.emplace_back([this, fd] {
            ScriptedConnection connection(fd, this);
            m_script(connection);
            connection.close();
        });
    }
}

std::vector<QByteArray> ScriptedServer::requests() const {
    std::lock_guard guard(m_lock);
    return m_requests;
}

void ScriptedServer::recordRequest(const QByteArray& request) {
    std::lock_guard guard(m_lock);
    m_requests.push_back(request);
}

} // namespace tovra::test
