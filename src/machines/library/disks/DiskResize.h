#pragma once

#include "machines/library/records/VMConfig.h"

#include <QString>
#include <QtGlobal>

// Growing a stopped machine's disk. The disk is a raw sparse file: growing it adds a hole at its
// end, which takes no room until the guest writes there; the guest's cloud-init grows the root
// partition and file system at its next boot.
namespace tovra::machines::DiskResize {

// What a resize to a size would mean for the disk and its file system.
struct Plan {
    qint64 currentBytes = 0; // the disk's length now
    qint64 newBytes = 0;
    qint64 usedBytes = 0; // what its data takes now
    qint64 freeBytes = 0; // free on the file system that holds it, for this user

    bool operator==(const Plan&) const = default;
    // The most the disk may come to take beyond what it takes now.
    qint64 growthBytes() const { return newBytes - usedBytes; }
    bool fitsFreeSpace() const { return growthBytes() <= freeBytes; }
};

// The largest size accepted, in GiB: far beyond any file system's free space, small enough that no
// byte count overflows.
inline constexpr int maximumGB = 65536;

// Reads the disk of `config`'s machine. Throws VMError.
Plan plan(const VMConfig& config, int newGB);

// What the plan means for the user's free space: never an error (the file is sparse), but said.
QString spaceStatement(const Plan& plan);

// Why `newGB` can't be the new size of `config`'s disk (not larger, beyond the maximum), or empty.
QString sizeProblem(const VMConfig& config, int newGB);

// Grows "disk.img" to `newGB` GiB under the machine's lock and saves the record with the new size;
// returns that record. Throws VMError: a size problem, a busy or running machine, a file error.
// Nothing is written when it throws before the disk grew; a record that could not be saved after
// the disk grew leaves the larger disk, which the next resize records.
VMConfig grow(const VMConfig& config, int newGB);

} // namespace tovra::machines::DiskResize
