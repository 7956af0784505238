#pragma once

#include <QByteArray>
#include <QList>

// The TCP ports a Linux guest listens on, read from the text of its /proc/net/tcp and
// /proc/net/tcp6 (either, or both one after the other).
namespace tovra::machines::ListeningPorts {

struct Port {
    quint16 port = 0;
    // Every socket on this port is bound to the guest's own loopback (127.0.0.0/8, ::1 or the
    // IPv4-mapped loopback): a forward cannot reach it, since it arrives on the guest's network card.
    bool loopbackOnly = false;

    bool operator==(const Port&) const = default;
};

// Sockets in the LISTEN state (0A), one entry per port in ascending order; lines that are not table
// rows (the header, anything cut or garbled) are skipped. The addresses are the kernel's: each
// 32-bit word in the guest's byte order, which is little-endian on every guest we run.
QList<Port> parse(const QByteArray& procNetTcp);

} // namespace tovra::machines::ListeningPorts
