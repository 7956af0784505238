/*
 * Runs the sshd script's start, url and bin steps in that order and collects the trimmed output of
 * the last two; the first non-zero exit ends the sequence.
 */
#include "RemoteEngine.h"

namespace tovra::test {

std::optional<RemoteEngine> RemoteEngine::start(const QString& engine, QString* message) {
    QString output;
    if (RealEngine::runScript({QStringLiteral("sshd"), QStringLiteral("start")}, &output, 120000) != 0) {
        if (message) *message = output.trimmed();
        // The caller gets nullopt, not a half-filled value, with the script's output in `message`
        // if it passed one.
        return std::nullopt;
    }
    RemoteEngine remote;
    if (RealEngine::runScript({QStringLiteral("sshd"), QStringLiteral("url"), engine}, &output, 30000) != 0) {
        if (message) *message = output.trimmed();
        return std::nullopt;
    }
    remote.url = output.trimmed();
    if (RealEngine::runScript({QStringLiteral("sshd"), QStringLiteral("bin")}, &output, 30000) != 0) {
        if (message) *message = output.trimmed();
        return std::nullopt;
    }
    remote.sshBin = output.trimmed();
    return remote;
}

} // namespace tovra::test
