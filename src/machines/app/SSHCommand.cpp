#include "SSHCommand.h"

namespace tovra::machines::SSHCommand {

QStringList destination(const VMConfig& config, const QString& address, quint16 forwardedPort) {
    // A bridge is shared with guests that are not ours: the host key is still the machine's own, so
    // another guest answering at the address is refused.
    if (forwardedPort == 0)
        return {QStringLiteral("-o"), QStringLiteral("HostKeyAlias=tovra-") + config.id,
                config.user + QLatin1Char('@') + address};
    return {QStringLiteral("-p"), QString::number(forwardedPort), QStringLiteral("-o"),
            QStringLiteral("HostKeyAlias=tovra-") + config.id, config.user + QStringLiteral("@127.0.0.1")};
}

QStringList interactive(const VMConfig& config, const QString& address, quint16 forwardedPort,
                        const QString& knownHostsFile) {
    return QStringList{QStringLiteral("ssh"), QStringLiteral("-o"),
                       QStringLiteral("StrictHostKeyChecking=accept-new"), QStringLiteral("-o"),
                       QStringLiteral("UserKnownHostsFile=") + knownHostsFile} +
           destination(config, address, forwardedPort);
}

} // namespace tovra::machines::SSHCommand
