#include "TerminationSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tovra::machines {

namespace {

int mainPipe[2] = {-1, -1};
int watchdogPipe[2] = {-1, -1};

void handler(int number) {
    const int saved = errno;
    const char byte = char(number);
    // Full pipes drop the byte: a pending byte already carries the news.
    [[maybe_unused]] ssize_t written = ::write(mainPipe[1], &byte, 1);
    written = ::write(watchdogPipe[1], &byte, 1);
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

// Waits for signals and ends the process thirty seconds after the first one. Every later signal arms
// a watchdog of its own, but the first one's deadline is always the earliest, so only it matters.
void watchdog() {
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
        const int ready = ::poll(&wait, 1, timeout);
        if (ready > 0) {
            char buffer[64];
            while (::read(watchdogPipe[0], buffer, sizeof buffer) > 0) {
            }
            if (!deadline) deadline = Clock::now() + std::chrono::seconds(TerminationSignals::watchdogSeconds);
        }
    }
}

} // namespace

TerminationSignals::TerminationSignals(const QList<int>& numbers, QObject* parent)
    : QObject(parent), m_signals(numbers) {
    if (!makePipe(mainPipe) || !makePipe(watchdogPipe)) return;
    m_notifier = new QSocketNotifier(mainPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    // Blocked in poll for the life of the process; it touches nothing but the process's exit.
    static const bool started = [] {
        std::thread(watchdog).detach();
        return true;
    }();
    (void)started;

    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : std::as_const(m_signals))
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    // Back to ignoring rather than to the default: a signal in the last moments must not kill the
    // process halfway through its orderly end. The watchdog stays armed.
    for (int number : std::as_const(m_signals))
        ::signal(number, SIG_IGN);
}

void TerminationSignals::drain() {
    char buffer[64];
    ssize_t count;
    while ((count = ::read(mainPipe[0], buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < count; ++i)
            emit received(int(buffer[i]));
}

} // namespace tovra::machines
