#pragma once

#include <QString>

namespace tovra::machines {

// One lease as a DHCP server recorded it, whatever the file it came from.
struct DHCPLease {
    QString address;         // IPv4 address as text; empty when the entry had none
    QString name;            // client host name; empty when unknown
    QString hardwareAddress; // Ethernet address as written by the server (leading zeros may be dropped)
    qint64 lease = 0;        // larger means newer
    bool operator==(const DHCPLease&) const = default;
};

} // namespace tovra::machines
