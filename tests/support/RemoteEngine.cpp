/*
 * Gives tests a way to an engine over SSH. The sshd script is run to start the server, then to
 * name the engine's URL and the folder of the ssh client; the first step that fails ends the work
 * with its output as the message. From that client folder a second one can be derived that logs in
 * with a different key.
 */
#include "RemoteEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace tovra::test {

std::optional<RemoteEngine> RemoteEngine::start(const QString& engine, QString* message) {
    QString output;
    if (RealEngine::runScript({QStringLiteral("sshd"), QStringLiteral("start")}, &output, 120000) != 0) {
        if (message) *message = output.trimmed();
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

std::optional<QString> RemoteEngine::sshBinWithUnknownKey(const QString& folder, QString* message) const {
    const auto failure = [message](const QString& text) -> std::optional<QString> {
        if (message) *message = text;
        return std::nullopt;
    };
    const QString key = folder + QStringLiteral("/unknown_key");
    // ssh-keygen asks before it overwrites a key, so a pair left from an earlier call has to go
    // first.
    QFile::remove(key);
    QFile::remove(key + QStringLiteral(".pub"));
    if (QProcess::execute(QStringLiteral("ssh-keygen"),
                          {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                           QStringLiteral("-N"), QString(), QStringLiteral("-f"), key}) != 0)
        return failure(QStringLiteral("ssh-keygen failed"));
    QFile config(sshBin + QStringLiteral("/../ssh_config"));
    if (!config.open(QIODevice::ReadOnly)) return failure(QStringLiteral("no ") + config.fileName());
    QByteArray text = config.readAll();
    const QByteArray known =
        "IdentityFile " +
        QFile::encodeName(QFileInfo(sshBin + QStringLiteral("/../user_ed25519")).canonicalFilePath());
    // Without this check a configuration that words the path differently would be copied
    // unchanged, and the client would still offer the original key.
    if (!text.contains(known))
        return failure(QStringLiteral("the client configuration names no throwaway key"));
    text.replace(known, "IdentityFile " + QFile::encodeName(key));
    QFile copy(folder + QStringLiteral("/ssh_config"));
    if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate) || copy.write(text) != text.size())
        return failure(QStringLiteral("cannot write ") + copy.fileName());
    // Closing writes out what is still buffered, so that ssh finds the complete file.
    copy.close();
    const QString bin = folder + QStringLiteral("/bin");
    QDir().mkpath(bin);
    QFile wrapper(bin + QStringLiteral("/ssh"));
    if (!wrapper.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return failure(QStringLiteral("cannot write ") + wrapper.fileName());
    // The full path keeps the wrapper from finding itself when its folder comes first in PATH.
    // With exec, signals and the exit status are those of ssh, and the quoted "$@" passes
    // arguments with spaces unsplit.
    wrapper.write("#!/bin/sh\nexec /usr/bin/ssh -F " + QFile::encodeName(copy.fileName()) + " \"$@\"\n");
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return bin;
}

} // namespace tovra::test
