#pragma once

#include <mutex>

namespace tovra::engine {

// The cancellable handle of one streamed request (events, pull). Shared (std::shared_ptr) by the
// worker that runs the exchange and the thread that may cancel it; the socket descriptor and the
// cancel flag are the only shared state, both under one lock.
class DockerStream {
public:
    DockerStream() = default;
    DockerStream(const DockerStream&) = delete;
    DockerStream& operator=(const DockerStream&) = delete;

    // Safe from any thread, any number of times. Shuts the exchange's socket down in both directions
    // so a pending read returns at once; never closes it (the exchange owns the descriptor, and a
    // number closed here could be reused elsewhere in the process before the exchange notices).
    void cancel();

    bool isCancelled() const;
    // The exchange's socket while it is open; -1 before and after.
    int fd() const;

    // --- used by the exchange ---
    // Records the freshly connected socket; returns true when the stream was cancelled already,
    // in which case the record is cleared again and the caller must give up.
    bool attach(int fd);
    // Forgets the socket before the exchange closes it.
    void detach();

private:
    mutable std::mutex m_lock;
    int m_fd = -1;
    bool m_cancelled = false;
};

} // namespace tovra::engine
