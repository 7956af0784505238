/*
 * Finds out whether a process holds the VMs folder's lock file by matching the file's device and
 * inode against the flock entries in /proc/locks. A lock file or lock table that cannot be read
 * counts as no owner.
 */
#include "MachineOwner.h"

#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tovra::cli::MachineOwner {

// The key mirrors the kernel's format, hexadecimal device numbers and a decimal inode: device 8:2
// with inode 131 gives "08:02:131".
bool holdsFlock(const QByteArray& locksText, quint64 device, quint64 inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; blocked waiters ("1: -> FLOCK …") hold nothing.
    const QByteArray wanted = QByteArray::number(major(device), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(minor(device), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(inode);
    for (const QByteArray& line : locksText.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A waiter's line has "->" in the second field, so this test drops it too. The size check
        // protects the at(5) below, also for the empty piece after the last newline.
        if (fields.size() < 6 || fields.at(1) != "FLOCK") continue;
        if (fields.at(5) == wanted) return true;
    }
    return false;
}

bool isRunning(const QString& vmsFolder) {
    const QString lockPath = QDir(vmsFolder).filePath(QLatin1String(machines::VMFiles::lock));
    struct stat info {};
    if (::stat(QFile::encodeName(lockPath).constData(), &info) != 0) return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return false;
    return holdsFlock(locks.readAll(), info.st_dev, info.st_ino);
}

} // namespace tovra::cli::MachineOwner
