#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

namespace tovra {

// Turns termination signals into an orderly quit on the main thread. A signal handler may do
// almost nothing safely, so it only writes the signal's number into a pipe that the event loop
// watches; `received` is emitted from there.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for `numbers` (SIGTERM, SIGINT, SIGHUP in the shell). One watch per
    // process: the pipe is process-wide, as signal dispositions are.
    explicit SignalWatch(const QList<int>& numbers, QObject* parent = nullptr);
    ~SignalWatch() override;

signals:
    void received(int signal);

private:
    void drain();

    QList<int> m_signals;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace tovra
