#pragma once

#include "DHCPLease.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The leases of a libvirt network as its dnsmasq status file holds them
// (/var/lib/libvirt/dnsmasq/<bridge>.status): a JSON array of objects with "ip-address",
// "mac-address", "hostname" and "expiry-time" (seconds since 1970; the later, the newer).
namespace tovra::machines::LibvirtStatusFile {

// Entries that are not objects, and members of the wrong type, count as absent; anything that is
// not a JSON array yields no leases.
QList<DHCPLease> parse(const QByteArray& json);

// The file's leases; empty when it is missing or unreadable.
QList<DHCPLease> read(const QString& path);

} // namespace tovra::machines::LibvirtStatusFile
