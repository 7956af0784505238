#pragma once

#include "DHCPLease.h"
#include "LeaseFile.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Guest addresses on a bridge, from the DHCP server's leases.
namespace tovra::machines::VMLibrary {

// Lower case, leading zeros dropped: "0A:1B:00:FF:03:9c" → "a:1b:0:ff:3:9c".
QString normalize(const QString& mac);

// The best lease for a machine: by MAC address (newest lease, ties to the later entry), else by
// host name under the same rule; entries without an address are ignored. Any guest on a shared
// bridge can call itself by a machine's name, so the name serves only when no lease carries the
// machine's MAC, and never for a lease whose MAC is one of `otherMACs` (the library's other
// machines).
std::optional<QString> matchLease(const QList<DHCPLease>& leases, const QString& mac, const QString& hostname,
                                  const QStringList& otherMACs);
// The same with the MACs of every other machine whose record the library holds (read anew).
std::optional<QString> matchLease(const QList<DHCPLease>& leases, const QString& mac,
                                  const QString& hostname);

// The machine's current IPv4 address from the lease file. Never fails.
std::optional<QString> ipAddress(const QString& mac, const QString& hostname,
                                 const LeaseFile& leases = LeaseFile::dhcpdDefault());

} // namespace tovra::machines::VMLibrary
