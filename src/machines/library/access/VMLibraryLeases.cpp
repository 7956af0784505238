// Finding a machine's address among its network's DHCP leases.
#include "VMLibraryLeases.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QSet>

namespace tovra::machines::VMLibrary {

namespace {

// Like the lease reader's numbers: optional sign, hexadecimal digits, 64 bits; else 0.
qint64 hexValue(QStringView piece) {
    bool ok = false;
    const QStringView digits =
        piece.startsWith(QLatin1Char('+')) || piece.startsWith(QLatin1Char('-')) ? piece.mid(1) : piece;
    // toLongLong would also take "0x" and surrounding spaces, which the lease file never writes.
    for (const QChar c : digits)
        if (!(c.isDigit() && c.unicode() < 0x80) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')))
            return 0;
    const qint64 value = piece.toLongLong(&ok, 16);
    return ok ? value : 0;
}

} // namespace

QString normalize(const QString& mac) {
    const QString lower = mac.toLower();
    QStringList pieces;
    for (const QStringView piece : QStringView(lower).split(QLatin1Char(':'), Qt::SkipEmptyParts))
        pieces << QString::number(hexValue(piece), 16);
    return pieces.join(QLatin1Char(':'));
}

std::optional<QString> matchLease(const QList<DHCPLease>& leases, const QString& mac, const QString& hostname,
                                  const QStringList& otherMACs) {
    const QString wanted = normalize(mac);
    QSet<QString> others;
    for (const QString& other : otherMACs)
        if (const QString normalized = normalize(other); !normalized.isEmpty()) others.insert(normalized);
    const DHCPLease* byMAC = nullptr;
    const DHCPLease* byName = nullptr;
    for (const DHCPLease& lease : leases) {
        if (lease.address.isEmpty()) continue;
        // An unreadable MAC (":", "") normalizes to nothing: two of them are not the same card.
        // ">=": among equal lease values the later entry wins.
        if (!wanted.isEmpty() && normalize(lease.hardwareAddress) == wanted &&
            (!byMAC || lease.lease >= byMAC->lease))
            byMAC = &lease;
        if (!lease.name.isEmpty() && lease.name == hostname &&
            !others.contains(normalize(lease.hardwareAddress)) && (!byName || lease.lease >= byName->lease))
            byName = &lease;
    }
    if (byMAC) return byMAC->address;
    if (byName) return byName->address;
    return std::nullopt;
}

std::optional<QString> matchLease(const QList<DHCPLease>& leases, const QString& mac,
                                  const QString& hostname) {
    QStringList others;
    const QString wanted = normalize(mac);
    for (const VMConfig& config : all())
        if (normalize(config.macAddress) != wanted) others << config.macAddress;
    return matchLease(leases, mac, hostname, others);
}

std::optional<QString> ipAddress(const QString& mac, const QString& hostname, const LeaseFile& leases) {
    return matchLease(leases.read(), mac, hostname);
}

} // namespace tovra::machines::VMLibrary
