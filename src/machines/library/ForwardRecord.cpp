/*
 * Checks and edits the port forwards kept in a machine's VMConfig. Adding runs the conflict check
 * first and throws its message as a VMError; adding and removing both change a copy, hand it to
 * VMLibrary::save and return it. The caller's config stays as it was, so the caller must go on
 * with the returned one.
 */
#include "ForwardRecord.h"

#include "VMError.h"
#include "VMLibrary.h"

#include <QHostAddress>
#include <QTcpServer>
#include <algorithm>

namespace tovra::machines::ForwardRecord {

namespace {

bool takenBy(const QList<PortForward>& forwards, quint16 hostPort) {
    return std::any_of(forwards.begin(), forwards.end(), [&](const PortForward& f) { return f.hostPort == hostPort; });
}

bool canListen(quint16 port) {
    // Listening is the test itself; the probe's destructor closes the socket, so the port is not
    // reserved for the caller.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

} // namespace

std::optional<QString> conflict(const QList<PortForward>& existing, const PortForward& forward) {
    if (forward.guestPort == 0 || forward.hostPort == 0) return QStringLiteral("A port is a number from 1 to 65535");
    // Host and guest ports must each be unique: with 2222 to 22 recorded, 2223 to 22 is refused as
    // well.
    for (const PortForward& kept : existing) {
        if (kept.hostPort == forward.hostPort)
            return QStringLiteral("Port %1 already forwards to the guest's port %2").arg(kept.hostPort).arg(kept.guestPort);
        if (kept.guestPort == forward.guestPort)
            return QStringLiteral("The guest's port %1 is already forwarded to port %2").arg(kept.guestPort).arg(kept.hostPort);
    }
    return std::nullopt;
}

quint16 proposedHostPort(quint16 guestPort, const QList<PortForward>& taken) {
    // The guest's own number is tried first, so 8080 stays 8080 if free. Ports below 1024 normally
    // need privileges to listen on, so 80 goes straight to the system's choice.
    if (guestPort >= 1024 && !takenBy(taken, guestPort) && canListen(guestPort)) return guestPort;
    // The system's choice of a free port; a stopped machine's forwards are not listening, so they
    // are skipped by hand.
    for (int attempt = 0; attempt < 16; ++attempt) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
        if (!takenBy(taken, probe.serverPort())) return probe.serverPort();
    }
    // 0 means no port was found, and conflict rejects it.
    return 0;
}

std::optional<PortForward> byHostPort(const VMConfig& config, quint16 hostPort) {
    for (const PortForward& forward : config.forwards)
        if (forward.hostPort == hostPort) return forward;
    return std::nullopt;
}

VMConfig add(const VMConfig& config, const PortForward& forward) {
    if (const auto problem = conflict(config.forwards, forward)) throw VMError(*problem);
    VMConfig changed = config;
    changed.forwards.append(forward);
    VMLibrary::save(changed);
    return changed;
}

VMConfig remove(const VMConfig& config, quint16 hostPort) {
    const auto forward = byHostPort(config, hostPort);
    if (!forward) throw VMError(QStringLiteral("Port %1 is not forwarded").arg(hostPort));
    VMConfig changed = config;
    changed.forwards.removeAll(*forward);
    VMLibrary::save(changed);
    return changed;
}

} // namespace tovra::machines::ForwardRecord
