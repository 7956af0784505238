#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace tovra::machines {

// Asks one creation to stop: set from the main thread (a quit, a signal), read by the creation's
// blocking work between its pieces, and able to interrupt what waits on something else (a
// download's reply) through hooks run at the moment it is set.
class Cancellation {
public:
    // The message of the VMError a cancelled creation ends with.
    static QString message();

    // Sets the flag and runs the hooks, once; later calls do nothing.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    // Throws VMError(message()) once cancelled.
    void check() const;

    // `hook` runs in cancel()'s thread when the flag is set, or at once when it already is. Returns
    // a key for remove(); a hook must be removed before what it touches is gone.
    int add(std::function<void()> hook);
    void remove(int key);

private:
    std::atomic_bool m_cancelled{false};
    std::mutex m_mutex;
    std::map<int, std::function<void()>> m_hooks;
    int m_next = 0;
};

} // namespace tovra::machines
