#include "SSHCommand.h"

#include "machines/library/access/GuestKeys.h"

namespace tovra::machines::SSHCommand {

QString knownHostsOption(const QString& knownHostsFile) {
    // ssh splits the value into several files at spaces and expands "%" tokens in it: quoted,
    // with its quotes and backslashes escaped and "%" doubled, the path stays one file whatever it holds.
    QString escaped;
    escaped.reserve(knownHostsFile.size() + 2);
    for (const QChar c : knownHostsFile) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) escaped += QLatin1Char('\\');
        if (c == QLatin1Char('%')) escaped += QLatin1Char('%');
        escaped += c;
    }
    return QStringLiteral("UserKnownHostsFile=\"") + escaped + QLatin1Char('"');
}

QStringList destination(const VMConfig& config, const QString& address, quint16 forwardedPort) {
    // The user goes as an option's value, never inside the destination: a record is a file and
    // its user could otherwise read as an option or carry a host of its own. The host key is the
    // machine's own alias in every mode: a bridge is shared with guests that are not ours, and
    // another guest answering at the address is refused.
    const QStringList login{QStringLiteral("-l"), config.user};
    const QStringList alias{QStringLiteral("-o"), QStringLiteral("HostKeyAlias=tovra-") + config.id};
    if (forwardedPort == 0) return alias + login + QStringList{address};
    return QStringList{QStringLiteral("-p"), QString::number(forwardedPort)} + alias + login +
           QStringList{QStringLiteral("127.0.0.1")};
}

QString hostKeyChecking(bool pinned) {
    return pinned ? QStringLiteral("StrictHostKeyChecking=yes") : QStringLiteral("StrictHostKeyChecking=accept-new");
}

QString byName(const VMConfig& config) {
    return QStringLiteral("ssh tovra-") + config.id;
}

QStringList interactive(const VMConfig& config, const QString& address, quint16 forwardedPort,
                        const QString& knownHostsFile, bool pinned, const QStringList& identities) {
    return QStringList{QStringLiteral("ssh"), QStringLiteral("-o"), hostKeyChecking(pinned),
                       QStringLiteral("-o"), knownHostsOption(knownHostsFile)} +
           GuestKeys::sshOptions(identities) + destination(config, address, forwardedPort);
}

QStringList keptReadableOnFailure(const QStringList& command) {
    // ssh exits 255 for its own failures (refused, timed out, host key changed); the terminal
    // window would close on its message at once. The command goes as arguments, never into the script.
    return QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                       QStringLiteral("\"$@\"; status=$?; [ \"$status\" -eq 255 ] && sleep %1; exit \"$status\"")
                           .arg(failurePauseSeconds),
                       QStringLiteral("sh")} +
           command;
}

} // namespace tovra::machines::SSHCommand
