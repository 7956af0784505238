#pragma once

#include "Snapshot.h"
#include "SparseCopy.h"
#include "machines/library/records/VMConfig.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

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
// `stop` is asked while the copies are made, never once the swap has begun: once it answers true the
// restore ends (VMError) with the machine as it was.
VMConfig restore(const VMConfig& config, const Snapshot& snapshot, const SparseCopy::Progress& progress = {},
                 const SparseCopy::Stop& stop = {});

// What became of an operation on the machine's files that was cut short (the program or `tovra`
// killed, the machine's power lost).
struct Recovery {
    enum class Kind {
        none,     // nothing was cut short, or only leftovers were removed
        finished, // a restore was carried through: the machine is as its snapshot was
        undone,   // a restore was taken back: the machine is as it was before it
    };
    Kind kind = Kind::none;
    std::optional<VMConfig> record; // the record now in force, after a restore finished or undone
    QString text;                   // what the user reads of it; empty for none
};

// Finishes or undoes a restore that was cut short (from its journal in the machine's folder) and
// removes the hidden copies interrupted operations left. Cheap when there is nothing to do; leaves
// a machine that runs or that another operation holds as it is (none). Every operation here does
// it first; the program at its start and before a machine boots, and `tovra`'s disk commands, do
// it themselves to say what happened. Throws VMError only when the journal cannot be read.
Recovery recover(const VMConfig& config);

// Removes the snapshot's folder. Throws VMError.
void remove(const VMConfig& config, const Snapshot& snapshot);

// Tests stop operations at their seams: `hook` hears each step's name as it is reached
// ("copied", "journal", "swap disk.img", "swap efi-vars", "swap config.json", "swapped", "done";
// "copied" and "taken" when taking). Empty: no hook.
void setStepHookForTesting(std::function<void(const QString& step)> hook);

} // namespace tovra::machines::SnapshotStore
