#include "ListeningPorts.h"

#include <QHostAddress>
#include <QMap>
#include <QtEndian>
#include <optional>

namespace tovra::machines::ListeningPorts {

namespace {

constexpr QByteArrayView listenState = "0A";

std::optional<quint32> hexWord(QByteArrayView hex) {
    if (hex.size() != 8) return std::nullopt;
    bool ok = false;
    const quint32 value = QByteArray(hex.data(), hex.size()).toUInt(&ok, 16);
    if (!ok) return std::nullopt;
    return value;
}

// "0100007F" (IPv4) or 32 hex digits (IPv6), each word as the guest stores it in memory.
std::optional<QHostAddress> address(QByteArrayView hex) {
    if (hex.size() == 8) {
        const auto word = hexWord(hex);
        if (!word) return std::nullopt;
        // The printed word is the address's bytes read as a little-endian number.
        return QHostAddress(qbswap(*word));
    }
    if (hex.size() != 32) return std::nullopt;
    Q_IPV6ADDR bytes;
    for (int i = 0; i < 4; ++i) {
        const auto word = hexWord(hex.sliced(i * 8, 8));
        if (!word) return std::nullopt;
        // The word's bytes in memory order, which is the address's own order.
        qToLittleEndian(*word, bytes.c + i * 4);
    }
    return QHostAddress(bytes);
}

bool isLoopback(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return QHostAddress(v4).isLoopback();
    return address.isLoopback();
}

} // namespace

QList<Port> parse(const QByteArray& procNetTcp) {
    // Per port: whether every listener seen so far was on the loopback.
    QMap<quint16, bool> loopbackOnly;
    for (const QByteArray& line : procNetTcp.split('\n')) {
        // "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 …"
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4 || !fields[0].endsWith(':') || fields[3] != listenState) continue;
        const QByteArray& local = fields[1];
        const qsizetype colon = local.indexOf(':');
        if (colon < 0 || local.size() - colon - 1 != 4) continue;
        const auto host = address(QByteArrayView(local).first(colon));
        bool ok = false;
        const uint port = local.mid(colon + 1).toUInt(&ok, 16);
        if (!host || !ok || port == 0) continue;
        const bool loopback = isLoopback(*host);
        const auto found = loopbackOnly.find(quint16(port));
        if (found == loopbackOnly.end())
            loopbackOnly.insert(quint16(port), loopback);
        else
            *found = *found && loopback;
    }
    QList<Port> ports;
    for (auto it = loopbackOnly.cbegin(); it != loopbackOnly.cend(); ++it)
        ports.append({it.key(), it.value()});
    return ports;
}

} // namespace tovra::machines::ListeningPorts
