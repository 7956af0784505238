#pragma once

#include <QString>

namespace tovra::machines {

// Holds one machine still for an operation on its files (resize, snapshot, restore): no other
// operation on the machine, and no QEMU, may use them until it is released. Two locks make that
// sure across processes too: an exclusive flock on the machine's folder (one operation at a time)
// and a write lock on the whole "disk.img" of the same kind QEMU takes on the disks it opens, so a
// running machine is seen here and a start during the operation fails in QEMU.
class MachineLock {
public:
    // Throws VMError: "Another operation on NAME is under way." or "NAME is running. Stop it first."
    // `name` is the machine's name as the user reads it.
    MachineLock(const QString& folder, const QString& name);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

    // Whether QEMU (or anything else that locks disk images the same way) has `disk` open now.
    static bool diskInUse(const QString& disk);

    // Whether an operation holds the machine in `folder` now. A start asks first, so it is refused
    // with our words rather than failing later in QEMU on the disk's lock.
    static bool operationUnderWay(const QString& folder);

    // The refusal both the lock and the callers that only ask give.
    static QString underWayText(const QString& name);

    // Holds only the folder's lock, for a change that must not meet an operation but needs no disk
    // (moving the machine to the Trash). Throws VMError with underWayText when one holds it.
    static MachineLock folderOnly(const QString& folder, const QString& name);

    MachineLock(MachineLock&& other) noexcept;

private:
    MachineLock() = default;
    int m_folder = -1;
    int m_disk = -1;
};

} // namespace tovra::machines
