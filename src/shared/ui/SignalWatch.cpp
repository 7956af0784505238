#include "shared/ui/SignalWatch.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tovra {

namespace {

int pipeEnds[2] = {-1, -1};

void forward(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe means a quit is already on its way; dropping the byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &number, 1);
    errno = saved;
}

} // namespace

SignalWatch::SignalWatch(const QList<int>& numbers, QObject* parent) : QObject(parent), m_signals(numbers) {
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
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
    // After the watch is gone a signal ends the process the ordinary way.
    for (const int signal : m_signals)
        ::signal(signal, SIG_DFL);
}

void SignalWatch::drain() {
    unsigned char number = 0;
    while (::read(pipeEnds[0], &number, 1) == 1)
        emit received(number);
}

} // namespace tovra
