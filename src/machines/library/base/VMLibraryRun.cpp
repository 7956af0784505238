// The runner for external command-line tools (tar, xorriso).
#include "Cancellation.h"
#include "VMError.h"
#include "VMLibraryRun.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <limits>
#include <sys/prctl.h>
#include <unistd.h>

namespace tovra::machines::VMLibrary {

QString run(const QString& path, const QStringList& arguments, std::chrono::milliseconds limit) {
    return run(path, arguments, nullptr, limit);
}

QString run(const QString& path, const QStringList& arguments, const Cancellation* cancellation,
            std::chrono::milliseconds limit) {
    const QString name = QFileInfo(path).fileName();
    // Each call owns its QProcess in the calling thread and waits without an event loop, so the
    // creation task's worker threads can use it side by side.
    QProcess process;
    // An absolute program path keeps QProcess from searching PATH for a bare name.
    process.setProgram(QFileInfo(path).absoluteFilePath());
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Nothing to answer: a tool that asks must fail rather than wait on the user's terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        // A session of its own, so the whole group can be stopped and Ctrl-C in the launching
        // terminal never reaches it; and no tool outlives this program.
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127); // the parent died before the line above
    });
    process.start();
    if (!process.waitForStarted(-1))
        throw VMError(QStringLiteral("%1 could not be started: %2").arg(name, process.errorString()));
    const auto stopAll = [&] {
        // The tool and whatever it started.
        ::kill(-pid_t(process.processId()), SIGKILL);
        process.kill();
        process.waitForFinished(-1);
    };
    QElapsedTimer clock;
    clock.start();
    QByteArray output;
    // Taken as it comes rather than left in QProcess's buffer until the end, so that a tool (or a
    // guest answering through ssh) that writes without end is stopped at the bound.
    const auto take = [&] {
        output += process.readAll();
        if (output.size() <= outputLimit) return;
        stopAll();
        throw VMError(
            QStringLiteral("%1 wrote more than %2 MiB and was stopped").arg(name).arg(outputLimit >> 20));
    };
    // Polled, not hooked: only this thread may touch the QProcess, and a kill from elsewhere could
    // reach a reused process id once this one is reaped.
    for (;;) {
        const qint64 left = limit.count() - clock.elapsed();
        const qint64 wait = std::clamp<qint64>(cancellation ? std::min<qint64>(left, 100) : left, 0,
                                               std::numeric_limits<int>::max());
        // Back as soon as there is output, or the tool has ended; a tool that closed its output
        // early is waited for alone.
        QElapsedTimer waited;
        waited.start();
        if (!process.waitForReadyRead(int(wait)) && process.state() != QProcess::NotRunning &&
            waited.elapsed() < wait)
            process.waitForFinished(int(wait - waited.elapsed()));
        take();
        if (process.state() == QProcess::NotRunning) break;
        if (cancellation && cancellation->isCancelled()) {
            stopAll();
            cancellation->check();
        }
        if (clock.elapsed() >= limit.count()) {
            stopAll();
            const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            throw VMError(QStringLiteral("%1 didn't finish within %2 and was stopped")
                              .arg(name, seconds == 1 ? QStringLiteral("1 second")
                                                      : QStringLiteral("%1 seconds").arg(seconds)));
        }
    }
    process.waitForFinished(-1);
    take();
    const QString text = QString::fromUtf8(output);

    const bool crashed = process.exitStatus() != QProcess::NormalExit;
    if (!crashed && process.exitCode() == 0) return text;
    QString reason = text.trimmed();
    // Said only when the tool itself said nothing, so that the message is never empty.
    if (reason.isEmpty())
        reason = crashed ? QStringLiteral("it was stopped by a signal")
                         : QStringLiteral("exit status %1").arg(process.exitCode());
    throw VMError(name + QStringLiteral(" failed: ") + reason);
}

} // namespace tovra::machines::VMLibrary
