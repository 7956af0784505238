#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

namespace tovra::machines {

// SIGTERM, SIGINT and SIGHUP as an orderly quit, with a guarantee that the process ends. Each delivery
// is seen twice: on the main thread (`received`, which starts the quit path) and on a watchdog thread
// of its own, which ends the process with status 0 thirty seconds after the first signal whatever the
// main thread is doing (a shut-down that hangs, a stuck event loop). A signal handler may do almost
// nothing safely, so it only writes the signal's number into one pipe for each side.
//
// The handlers, unlike an ignored disposition, are reset when a child program starts: machines and
// terminals begin with the default dispositions.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    static constexpr int watchdogSeconds = 30;

    // One per process: signal dispositions are process-wide.
    explicit TerminationSignals(const QList<int>& numbers, QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signal);

private:
    void drain();

    QList<int> m_signals;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace tovra::machines
