#include "SSHCommand.h"

namespace tovra::machines::SSHCommand {

QStringList destination(const VMConfig& config, const QString& address, quint16 forwardedPort) {
    if (forwardedPort == 0) return {config.user + QLatin1Char('@') + address};
    return {QStringLiteral("-p"), QString::number(forwardedPort), QStringLiteral("-o"),
            QStringLiteral("HostKeyAlias=tovra-") + config.id, config.user + QStringLiteral("@127.0.0.1")};
}

QStringList interactive(const VMConfig& config, const QString& address, quint16 forwardedPort,
                        const QString& knownHostsFile) {
    return QStringList{QStringLiteral("ssh"), QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                       QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHostsFile} +
           destination(config, address, forwardedPort);
}

} // namespace tovra::machines::SSHCommand
