#include "ForwardRecord.h"

#include "VMLibraryRecords.h"
#include "machines/library/base/VMError.h"

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovra::machines::ForwardRecord {

namespace {

bool takenBy(const QList<PortForward>& forwards, quint16 hostPort) {
    return std::any_of(forwards.begin(), forwards.end(), [&](const PortForward& f) { return f.hostPort == hostPort; });
}

// The port a listener on the loopback gets when it asks for `port` (0: any), 0 when it gets none.
// Address reuse as QEMU's own forward sets it, so a port whose last connection still lingers after
// closing counts as free, as it will be for QEMU.
quint16 loopbackListenerPort(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 got = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        got = ntohs(address.sin_port);
    ::close(fd);
    return got;
}

bool canListen(quint16 port) {
    return loopbackListenerPort(port) == port;
}

} // namespace

std::optional<QString> conflict(const QList<PortForward>& existing, const PortForward& forward) {
    if (forward.guestPort == 0 || forward.hostPort == 0) return QStringLiteral("A port is a number from 1 to 65535");
    for (const PortForward& kept : existing) {
        if (kept.hostPort == forward.hostPort)
            return QStringLiteral("Port %1 already forwards to the guest's port %2").arg(kept.hostPort).arg(kept.guestPort);
        if (kept.guestPort == forward.guestPort)
            return QStringLiteral("The guest's port %1 is already forwarded to port %2").arg(kept.guestPort).arg(kept.hostPort);
    }
    return std::nullopt;
}

quint16 proposedHostPort(quint16 guestPort, const QList<PortForward>& taken) {
    if (guestPort >= 1024 && !takenBy(taken, guestPort) && canListen(guestPort)) return guestPort;
    // The system's choice of a free port; a stopped machine's forwards are not listening, so they
    // are skipped by hand.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const quint16 port = loopbackListenerPort(0);
        if (port == 0) return 0;
        if (!takenBy(taken, port)) return port;
    }
    return 0;
}

std::optional<PortForward> byHostPort(const VMConfig& config, quint16 hostPort) {
    for (const PortForward& forward : config.forwards)
        if (forward.hostPort == hostPort) return forward;
    return std::nullopt;
}

VMConfig withForward(const VMConfig& config, const PortForward& forward) {
    if (const auto problem = conflict(config.forwards, forward)) throw VMError(*problem);
    VMConfig changed = config;
    changed.forwards.append(forward);
    return changed;
}

VMConfig withoutForward(const VMConfig& config, quint16 hostPort) {
    const auto forward = byHostPort(config, hostPort);
    if (!forward) throw VMError(QStringLiteral("Port %1 is not forwarded").arg(hostPort));
    VMConfig changed = config;
    changed.forwards.removeAll(*forward);
    return changed;
}

VMConfig add(const VMConfig& config, const PortForward& forward) {
    const VMConfig changed = withForward(config, forward);
    VMLibrary::save(changed);
    return changed;
}

VMConfig remove(const VMConfig& config, quint16 hostPort) {
    const VMConfig changed = withoutForward(config, hostPort);
    VMLibrary::save(changed);
    return changed;
}

} // namespace tovra::machines::ForwardRecord
