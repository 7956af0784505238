#include "shared/ui/SignalWatch.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tovra {

namespace {

int mainPipe[2] = {-1, -1};
int watchdogPipe[2] = {-1, -1};
std::atomic<long long> watchdogSeconds{0};

void forward(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe means a quit is already on its way; dropping the byte loses nothing.
    [[maybe_unused]] ssize_t written = ::write(mainPipe[1], &number, 1);
    if (watchdogPipe[1] >= 0) written = ::write(watchdogPipe[1], &number, 1);
    errno = saved;
}

bool makePipe(int ends[2]) {
    if (ends[0] >= 0) return true;
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        ends[0] = ends[1] = -1;
        return false;
    }
    return true;
}

// Waits for signals and ends the process a fixed time after the first one; later signals never move
// that deadline.
void watchdogLoop() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) ::_exit(0);
            timeout = int(left.count());
        }
        pollfd wait{watchdogPipe[0], POLLIN, 0};
        if (::poll(&wait, 1, timeout) > 0) {
            char buffer[64];
            while (::read(watchdogPipe[0], buffer, sizeof buffer) > 0) {
            }
            if (!deadline) deadline = Clock::now() + std::chrono::seconds(watchdogSeconds.load());
        }
    }
}

} // namespace

SignalWatch::SignalWatch(const QList<int>& numbers, std::optional<std::chrono::seconds> watchdog,
                         QObject* parent)
    : QObject(parent), m_signals(numbers), m_watchdog(watchdog) {
    // The watchdog's pipe and thread come before the handlers, so the first signal already reaches them.
    if (m_watchdog && makePipe(watchdogPipe)) {
        watchdogSeconds = m_watchdog->count();
        // Blocked in poll for the life of the process; it touches nothing but the process's exit.
        static const bool started = [] {
            std::thread(watchdogLoop).detach();
            return true;
        }();
        (void)started;
    }
    if (!makePipe(mainPipe)) return;
    m_notifier = new QSocketNotifier(mainPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatch::drain);

    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume: the handler does nothing a caller would have to react to.
    action.sa_flags = SA_RESTART;
    for (const int signal : m_signals)
        ::sigaction(signal, &action, nullptr);
}

SignalWatch::~SignalWatch() {
    // After the watch is gone a signal ends the process the ordinary way; with a watchdog armed the
    // process is already on its orderly way out, which a late signal must not cut short halfway, and
    // the watchdog still bounds it.
    for (const int signal : m_signals)
        ::signal(signal, m_watchdog ? SIG_IGN : SIG_DFL);
}

void SignalWatch::drain() {
    unsigned char number = 0;
    while (::read(mainPipe[0], &number, 1) == 1)
        emit received(number);
}

} // namespace tovra
