#include "LibvirtStatusFile.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

namespace tovra::machines::LibvirtStatusFile {

QList<DHCPLease> parse(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    QList<DHCPLease> leases;
    for (const QJsonValue& value : document.array()) {
        if (!value.isObject()) continue;
        const QJsonObject entry = value.toObject();
        DHCPLease lease;
        lease.address = entry.value("ip-address").toString();
        // IPv6 entries carry an IAID instead of a MAC: only IPv4 leases describe a machine's address.
        if (QHostAddress(lease.address).protocol() != QAbstractSocket::IPv4Protocol) continue;
        lease.hardwareAddress = entry.value("mac-address").toString();
        lease.name = entry.value("hostname").toString();
        // Older libvirt wrote the expiry as a number, some versions as text.
        const QJsonValue expiry = entry.value("expiry-time");
        // A number beyond 64 bits (or none) converts to nothing sensible: clamped, and NaN is 0.
        const double number = expiry.toDouble();
        lease.lease = expiry.isString()   ? expiry.toString().toLongLong()
                      : number >= 9.2e18  ? std::numeric_limits<qint64>::max()
                      : number <= -9.2e18 ? std::numeric_limits<qint64>::min()
                      : number == number  ? qint64(number)
                                          : 0;
        leases.append(lease);
    }
    return leases;
}

QList<DHCPLease> read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return parse(file.readAll());
}

} // namespace tovra::machines::LibvirtStatusFile
