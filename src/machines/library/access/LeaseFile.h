#pragma once

#include "DHCPLease.h"

#include <QList>
#include <QString>

namespace tovra::machines {

// Where a virtual network's DHCP server keeps its leases, and how that file is written.
struct LeaseFile {
    enum class Format {
        // Blocks of key=value lines closed by "}" ("ip_address=", "name=", "hw_address=1,", "lease=0x…").
        dhcpd,
        // One lease per line: "EXPIRY MAC IP HOSTNAME CLIENTID", the expiry as the lease value.
        dnsmasq,
    };

    QString path;
    Format format = Format::dhcpd;

    bool operator==(const LeaseFile&) const = default;

    // The macOS NAT network's server.
    static LeaseFile dhcpdDefault() { return {QStringLiteral("/var/db/dhcpd_leases"), Format::dhcpd}; }

    // The file's leases; empty when it is missing, unreadable or not UTF-8.
    QList<DHCPLease> read() const;

    static QList<DHCPLease> parse(const QString& text, Format format);
    static QList<DHCPLease> parseDhcpd(const QString& text);
    static QList<DHCPLease> parseDnsmasq(const QString& text);
};

} // namespace tovra::machines
