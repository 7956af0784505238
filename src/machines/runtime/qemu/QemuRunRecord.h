#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

namespace tovra::machines {

// What a run leaves in the run folder for whoever owns the machines next: QEMU's process and since
// when its guest runs. QEMU outlives a crash or a kill of its owner, and the next owner takes the run
// over from this record, once the process is shown to be this machine's QEMU and nothing else.
struct QemuRunRecord {
    pid_t pid = 0;
    std::optional<QDateTime> runningSince; // set once the guest was seen running

    bool operator==(const QemuRunRecord&) const = default;

    // None when the file is missing or is not a record.
    static std::optional<QemuRunRecord> read(const QString& path);
    // Replaces the file whole (0600); false when it could not be written.
    bool write(const QString& path) const;

    // The argument list of one of this user's processes; none when it is gone, another user's, or
    // unreadable.
    static std::optional<QStringList> commandLine(pid_t pid);
    // Whether `arguments` (a process's, program first) are a QEMU run of the machine whose disk is
    // `disk` with its monitor on `qmpSocket`: a pid the system gave to another program since, or a
    // QEMU of another machine, is never taken for it.
    static bool isRunOf(const QStringList& arguments, const QString& disk, const QString& qmpSocket);
};

} // namespace tovra::machines
