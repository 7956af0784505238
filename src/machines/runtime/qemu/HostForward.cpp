/*
 * Builds the texts that set up and remove QEMU port forwards, reads the monitor's answers to them,
 * and probes whether a host port can be bound. The functions share no state and send nothing
 * themselves: a caller passes the command to the monitor and its answer to failure(), naming which
 * command it was, because the same kind of text means different things for each.
 */
#include "HostForward.h"

#include <QTcpServer>

namespace tovra::machines::HostForward {

QString rule(const PortForward& forward) {
    // The host address is spelt out because QEMU listens on all interfaces when it is empty. The
    // guest address between "-" and ":" is left empty, so QEMU uses its default guest address.
    return QStringLiteral("tcp:127.0.0.1:%1-:%2").arg(forward.hostPort).arg(forward.guestPort);
}

QString addCommand(const PortForward& forward) {
    return QStringLiteral("hostfwd_add %1 %2").arg(QLatin1String(netdev), rule(forward));
}

// A rule is named by its host side alone, so the guest port plays no part in finding it.
QString removeCommand(const PortForward& forward) {
    return QStringLiteral("hostfwd_remove %1 tcp:127.0.0.1:%2")
        .arg(QLatin1String(netdev))
        .arg(forward.hostPort);
}

std::optional<QString> failure(const QJsonObject& answer, Command command) {
    if (answer.contains(QStringLiteral("error"))) {
        const QString description = answer.value(QStringLiteral("error"))
                                        .toObject()
                                        .value(QStringLiteral("desc"))
                                        .toString()
                                        .trimmed();
        return description.isEmpty() ? QStringLiteral("QEMU refused the command") : description;
    }
    const QJsonValue value = answer.value(QStringLiteral("return"));
    // Without this check a missing or non-text answer would turn into an empty string below and
    // pass for success.
    if (!value.isString()) return QStringLiteral("QEMU gave no answer to the command");
    const QString text = value.toString().trimmed();
    if (text.isEmpty()) return std::nullopt;
    // Both ends are compared because the "not found" answer begins with the same words.
    if (command == Command::remove && text.startsWith(QLatin1String("host forwarding rule for ")) &&
        text.endsWith(QLatin1String(" removed")))
        return std::nullopt;
    return text;
}

bool portIsFree(quint16 port, QString* error) {
    // Really listening also catches ports this user may not bind. The probe closes on return,
    // which frees the port for QEMU but does not reserve it.
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, port)) return true;
    if (error) {
        *error = probe.serverError() == QAbstractSocket::AddressInUseError
                     ? QStringLiteral("Port %1 is already in use on this computer").arg(port)
                     : QStringLiteral("Port %1 cannot be used on this computer: %2")
                           .arg(port)
                           .arg(probe.errorString());
    }
    return false;
}

} // namespace tovra::machines::HostForward
