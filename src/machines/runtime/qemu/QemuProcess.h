#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <memory>
#include <sys/types.h>

namespace tovra::machines {

// A child process the program owns for its whole life: in a session of its own (a Ctrl-C in the
// launching terminal never reaches it), killed when the program dies (parent-death signal), with
// default signal dispositions and an empty signal mask, reaped as soon as it exits. Destroying the
// object kills and reaps a child that still runs. Main thread.
class QemuProcess : public QObject {
    Q_OBJECT
public:
    explicit QemuProcess(QObject* parent = nullptr);
    ~QemuProcess() override;

    // Starts `program` (an absolute path) with `arguments`; `passed` descriptors become 3, 4, … in
    // the child; standard input and output are /dev/null, standard error is kept (its tail). Returns
    // false with `error` set when the program could not be started.
    bool start(const QString& program, const QStringList& arguments, const QList<int>& passed,
               QString* error);

    pid_t pid() const { return m_pid; }
    bool isRunning() const { return m_pid > 0 && !m_exited; }
    void signal(int number);

    // The last few kilobytes the child wrote to standard error.
    QByteArray errorTail() const { return m_errorTail; }

signals:
    // Once, after the child has been reaped. `exitCode` is meaningful when `signalled` is false.
    void finished(int exitCode, bool signalled);
    // More of standard error arrived (see errorTail()).
    void errorOutput();

private:
    void readErrors();
    void reap();

    pid_t m_pid = -1;
    bool m_exited = false;
    int m_pidfd = -1;
    int m_errors = -1;
    std::unique_ptr<QSocketNotifier> m_exitNotifier;
    std::unique_ptr<QSocketNotifier> m_errorNotifier;
    QByteArray m_errorTail;
};

} // namespace tovra::machines
