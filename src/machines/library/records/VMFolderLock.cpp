#include "VMFolderLock.h"

#include "PrivateFolder.h"
#include "VMFiles.h"
#include "VMLibraryRecords.h"
#include "machines/library/base/VMError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovra::machines::VMFolderLock {

namespace {

// Descriptors of the lock files this process holds, by path, kept open until the process ends.
QMutex heldMutex;
QHash<QString, int>& heldLocks() {
    static QHash<QString, int> held;
    return held;
}

} // namespace

bool acquire() {
    const QString folder = VMLibrary::directory();
    // The folder and the machines' folders in it hold disks and keys: private, also when an earlier
    // version or the user made them with the usual permissions. A folder that cannot be made shows
    // in the lock file's failure below.
    try {
        makePrivateFolder(folder);
    } catch (const VMError&) {
    }
    for (const QString& entry : QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        tightenFolder(QDir(folder).filePath(entry));
    const QString path = QFileInfo(QDir(folder).filePath(QLatin1String(VMFiles::lock))).absoluteFilePath();

    const QMutexLocker locker(&heldMutex);
    // flock belongs to the open file, so a second open in this same process would be refused.
    if (heldLocks().contains(path)) return true;
    // Close-on-exec: QEMU and terminals started later must not keep the lock alive after we end.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error != EWOULDBLOCK;
    }
    heldLocks().insert(path, fd);
    return true;
}

} // namespace tovra::machines::VMFolderLock
