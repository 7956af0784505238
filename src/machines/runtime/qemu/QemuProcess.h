#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <memory>
#include <sys/types.h>

namespace tovra::machines {

// A QEMU process the program owns: in a session of its own (a Ctrl-C in the launching terminal
// never reaches it), with default signal dispositions and an empty signal mask, reaped as soon as it
// exits. It has no parent-death signal: a crash or a kill of the program must never pull a guest's
// power, so the process runs on and the next owner adopts it (adopt()). Destroying the object (a
// quit) kills a process that still runs. Main thread.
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

    // Watches a process an earlier owner started, which went on running after that owner ended.
    // It is not this program's child: its exit is seen (through a pidfd), its status and standard
    // error are not. False when it is gone already.
    bool adopt(pid_t pid);
    bool isAdopted() const { return m_adopted; }

    pid_t pid() const { return m_pid; }
    bool isRunning() const { return m_pid > 0 && !m_exited; }
    void signal(int number);

    // The last few kilobytes the child wrote to standard error.
    QByteArray errorTail() const { return m_errorTail; }

signals:
    // Once, after the child has been reaped. `exitCode` is meaningful when `signalled` is false; an
    // adopted process's is not known (-1).
    void finished(int exitCode, bool signalled);
    // More of standard error arrived (see errorTail()).
    void errorOutput();

private:
    void readErrors();
    void reap();
    void watchExit();

    pid_t m_pid = -1;
    bool m_exited = false;
    bool m_adopted = false;
    int m_pidfd = -1;
    int m_errors = -1;
    std::unique_ptr<QSocketNotifier> m_exitNotifier;
    std::unique_ptr<QSocketNotifier> m_errorNotifier;
    QByteArray m_errorTail;
};

} // namespace tovra::machines
