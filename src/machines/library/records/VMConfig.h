#pragma once

#include "PortForward.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace tovra::machines {

// A machine's persistent record, stored as "config.json" in the machine's folder.
struct VMConfig {
    QString id;   // folder name in the VMs folder and the guest's host name
    QString name; // as the user typed it
    int cpus = 0;
    int memoryMB = 0;
    int diskGB = 0;
    QString macAddress;
    QString image; // catalogue id
    QString user;
    QDateTime created;
    // Guest ports opened on this computer's loopback, applied at every start. Records written before
    // forwards existed have none.
    QList<PortForward> forwards;
    // The loopback port the last user-mode run forwarded to the guest's SSH server; the next start
    // takes it again when it is free, so a terminal's `ssh -p` and the machine's entry keep working.
    // 0: none yet (records written before it existed, bridge machines).
    quint16 sshPort = 0;

    bool operator==(const VMConfig&) const = default;

    // Indented, keys sorted, `created` in UTC with whole seconds ("2026-01-31T09:15:00Z").
    QByteArray toJSON() const;
    // All nine keys are required with their exact types; "forwards" (an array of {"guest", "host"}
    // port pairs) and "sshPort" are optional and written only when there are some; an "sshPort" that
    // is no port is ignored. Other keys are ignored.
    static std::optional<VMConfig> fromJSON(const QByteArray& json);
};

} // namespace tovra::machines
