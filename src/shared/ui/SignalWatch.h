#pragma once

#include <QList>
#include <QObject>
#include <chrono>
#include <optional>

class QSocketNotifier;

namespace tovra {

// Turns termination signals into an orderly quit on the main thread. A signal handler may do
// almost nothing safely, so it only writes the signal's number into a pipe that the event loop
// watches; `received` is emitted from there.
//
// With a watchdog, each delivery is also seen by a thread of its own, which ends the process with
// status 0 that long after the first signal whatever the main thread is doing (a shut-down that
// hangs, a stuck event loop).
//
// The handlers, unlike an ignored disposition, are reset when a child program starts: children begin
// with the default dispositions.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for `numbers` (SIGTERM, SIGINT, SIGHUP in the shell). One watch per
    // process: the pipes are process-wide, as signal dispositions are.
    explicit SignalWatch(const QList<int>& numbers, QObject* parent = nullptr)
        : SignalWatch(numbers, std::nullopt, parent) {}
    SignalWatch(const QList<int>& numbers, std::optional<std::chrono::seconds> watchdog,
                QObject* parent = nullptr);
    ~SignalWatch() override;

signals:
    void received(int signal);

private:
    void drain();

    QList<int> m_signals;
    std::optional<std::chrono::seconds> m_watchdog;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace tovra
