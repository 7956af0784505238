#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace tovra::machines {

// One saved state of a stopped machine: a folder "<time>-<name>" in the machine's "snapshots"
// folder holding copies of "disk.img", "efi-vars" (when the machine had one) and "config.json",
// described by "snapshot.json".
struct Snapshot {
    QString folder; // the folder's name in "snapshots"
    QString name;   // as the user typed it
    QDateTime taken;
    // Whether the copy shares its blocks with the disk it was taken of (a reflink): it took no room
    // then, and takes room only as either side changes.
    bool instant = false;
    // The room the copies took when they were taken; 0 for an instant one.
    qint64 bytes = 0;

    bool operator==(const Snapshot&) const = default;

    // "snapshot.json": every field but the folder, `taken` in UTC with whole seconds.
    QByteArray toJSON() const;
    // Needs all four keys with their types; the folder is the caller's to fill in.
    static std::optional<Snapshot> fromJSON(const QByteArray& json);
};

} // namespace tovra::machines
