#pragma once

#include "machines/library/access/ListeningPorts.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <memory>

namespace tovra::machines {

class VMInstance;

// Reads the TCP ports a running guest listens on, over the machine's own SSH (its key checked as
// the program's terminal does, never asking for a password), for the forward dialog's suggestions.
// One read at a time; the ssh process ends with this object.
class GuestPortScan : public QObject {
    Q_OBJECT
public:
    explicit GuestPortScan(QObject* parent = nullptr);
    ~GuestPortScan() override;

    // The ssh command line that prints the guest's /proc/net/tcp and /proc/net/tcp6.
    static QStringList command(const VMInstance& vm);

    // Starts a read; `finished` follows. A read under way is dropped first.
    void start(const VMInstance& vm);
    bool isRunning() const { return m_process != nullptr; }
    // Drops a read under way; no `finished` follows for it.
    void cancel() { end(); }

    // How long a read may take before it counts as failed.
    static constexpr int limitMs = 20000;

signals:
    // The ports found, or `error` with what the user reads.
    void finished(const QList<ListeningPorts::Port>& ports, const QString& error);

private:
    void end();

    // Hands the finished process over to be deleted once its signal has returned.
    void release();

    std::unique_ptr<QProcess> m_process;
    QTimer m_limit;
};

} // namespace tovra::machines
