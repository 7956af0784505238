#pragma once

#include <QList>
#include <QString>

namespace tovra::machines {

// A guest's TCP port opened on this computer's loopback: 127.0.0.1:`hostPort` reaches the guest's
// `guestPort`. Only user-mode networks (isolated included) forward; a bridge gives the guest its own
// address.
struct PortForward {
    quint16 guestPort = 0;
    quint16 hostPort = 0;

    bool operator==(const PortForward&) const = default;

    // "127.0.0.1:8080 → 80", as the user reads it.
    QString text() const;
};

} // namespace tovra::machines
