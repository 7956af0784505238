// The runner for external command-line tools (tar, xorriso).
#include "Cancellation.h"
#include "VMError.h"
#include "VMLibrary.h"

#include <QFileInfo>
#include <QProcess>

namespace tovra::machines::VMLibrary {

QString run(const QString& path, const QStringList& arguments) { return run(path, arguments, nullptr); }

QString run(const QString& path, const QStringList& arguments, const Cancellation* cancellation) {
    const QString name = QFileInfo(path).fileName();
    // Each call owns its QProcess in the calling thread and waits without an event loop, so the
    // creation task's worker threads can use it side by side.
    QProcess process;
    // An absolute program path keeps QProcess from searching PATH for a bare name.
    process.setProgram(QFileInfo(path).absoluteFilePath());
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start();
    if (!process.waitForStarted(-1))
        throw VMError(QStringLiteral("%1 could not be started: %2").arg(name, process.errorString()));
    // Polled, not hooked: only this thread may touch the QProcess, and a kill from elsewhere could
    // reach a reused process id once this one is reaped.
    while (!process.waitForFinished(cancellation ? 100 : -1)) {
        if (process.state() == QProcess::NotRunning) break;
        if (cancellation && cancellation->isCancelled()) {
            process.kill();
            process.waitForFinished(-1);
            cancellation->check();
        }
    }
    const QString output = QString::fromUtf8(process.readAll());

    const bool crashed = process.exitStatus() != QProcess::NormalExit;
    if (!crashed && process.exitCode() == 0) return output;
    QString reason = output.trimmed();
    // Said only when the tool itself said nothing, so that the message is never empty.
    if (reason.isEmpty())
        reason = crashed ? QStringLiteral("it was stopped by a signal")
                         : QStringLiteral("exit status %1").arg(process.exitCode());
    throw VMError(name + QStringLiteral(" failed: ") + reason);
}

} // namespace tovra::machines::VMLibrary
