#pragma once

#include <QString>
#include <optional>

namespace tovra::machines {

// How a machine's network card is connected: the settings key "vmNetwork".
struct VMNetwork {
    enum class Mode {
        // QEMU user-mode networking with the guest's SSH port forwarded to a loopback port.
        user,
        // The same with restrict=on: the guest reaches nothing outside; only the forwarded port
        // reaches it.
        isolated,
        // A host bridge (`bridge`) with a DHCP server; the address comes from its leases.
        bridge,
    };

    Mode mode = Mode::user;
    QString bridge;    // bridge mode only
    QString leaseFile; // "vmLeaseFile": where the bridge's DHCP server keeps its leases; empty = default

    bool operator==(const VMNetwork&) const = default;

    // "user", "isolated", "bridge:<name>"; anything else (and absence) is user mode.
    static VMNetwork parse(const QString& text, const QString& leaseFile = {});
    // From "settings.json" in the settings folder, read anew on each call; user mode when unreadable.
    static VMNetwork fromSettings();
    QString text() const;
};

} // namespace tovra::machines
