#pragma once

#include "Snapshot.h"
#include "SparseCopy.h"
#include "machines/library/records/VMConfig.h"

#include <QList>
#include <QString>

// Taking, listing, restoring and deleting a stopped machine's snapshots. Every operation holds the
// machine's lock (MachineLock) and throws VMError with the words the user reads; blocking, so the
// window runs them off the main thread. Copies share blocks (FICLONE) where the file system can,
// else they are sparse copies; either way nothing half-written ever shows as a snapshot or replaces
// the machine's files.
namespace tovra::machines::SnapshotStore {

// What taking a snapshot now would cost, said before it starts.
struct Estimate {
    bool instant = false; // the file system shares blocks
    qint64 bytes = 0;     // what a full copy takes (the disk's and firmware variables' data)
    bool operator==(const Estimate&) const = default;
};

// The longest name accepted.
inline constexpr int maximumNameLength = 64;

// Why `name` can't name a snapshot, or empty.
QString nameProblem(const QString& name);

// The machine's snapshots, newest first; folders without a readable description are left out.
QList<Snapshot> list(const VMConfig& config);

Estimate estimate(const VMConfig& config);

// Copies the machine's disk, firmware variables and record into a new snapshot named `name`.
// `progress` hears the disk copy's progress (not for an instant one). Throws VMError.
Snapshot take(const VMConfig& config, const QString& name, const SparseCopy::Progress& progress = {},
              const SparseCopy::Stop& stop = {});

// Puts the snapshot's disk, firmware variables and record in place of the machine's and returns
// the record now in force. The machine's files stay as they were until the snapshot's copies are
// whole beside them; then they are swapped by renames. Throws VMError; the machine is as before.
// `stop` is asked while the copies are made: once it answers true the restore ends (VMError) with
// the machine as it was.
VMConfig restore(const VMConfig& config, const Snapshot& snapshot, const SparseCopy::Progress& progress = {},
                 const SparseCopy::Stop& stop = {});

// Removes the snapshot's folder. Throws VMError.
void remove(const VMConfig& config, const Snapshot& snapshot);

} // namespace tovra::machines::SnapshotStore
