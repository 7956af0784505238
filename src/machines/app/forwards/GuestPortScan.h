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
    // The most of the guest's answer held: a busy server's tables are a few hundred kilobytes, and
    // a guest that prints without end is cut off here, not by the memory of the program that owns
    // every running machine.
    static constexpr qsizetype outputLimit = 1 << 20;
    // The most of ssh's own error output kept (its last line is what the user reads).
    static constexpr qsizetype errorLimit = 4096;

signals:
    // The ports found, or `error` with what the user reads.
    void finished(const QList<ListeningPorts::Port>& ports, const QString& error);

private:
    void end();

    // Hands the finished process over to be deleted once its signal has returned.
    void release();
    // Takes what ssh has written so far; false once the answer passed outputLimit (the read is then
    // ended and `finished` said so).
    bool take();

    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    QByteArray m_errors;
    QTimer m_limit;
};

} // namespace tovra::machines
