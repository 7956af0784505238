#include "DockerStream.h"

#include <sys/socket.h>

namespace tovra::engine {

void DockerStream::cancel() {
    std::lock_guard guard(m_lock);
    m_cancelled = true;
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

bool DockerStream::isCancelled() const {
    std::lock_guard guard(m_lock);
    return m_cancelled;
}

int DockerStream::fd() const {
    std::lock_guard guard(m_lock);
    return m_fd;
}

bool DockerStream::attach(int fd) {
    {
        std::lock_guard guard(m_lock);
        m_fd = fd;
    }
    // A cancel that came before the record could not reach the socket; it is seen here instead.
    std::lock_guard guard(m_lock);
    if (!m_cancelled) return false;
    m_fd = -1;
    return true;
}

void DockerStream::detach() {
    std::lock_guard guard(m_lock);
    m_fd = -1;
}

} // namespace tovra::engine
