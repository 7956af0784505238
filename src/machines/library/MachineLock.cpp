/*
 * Keeps a machine's folder and disk locked for as long as the object lives. The folder lock keeps
 * out other operations, the disk lock a QEMU that has the image open. The folder comes first, so a
 * rival operation is reported as such and not as a running machine. Closing the descriptors
 * releases both locks.
 */
#include "MachineLock.h"

#include "VMError.h"
#include "VMFiles.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

QString reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// QEMU locks bytes of its images with open-file-description locks; a write lock over the whole
// file conflicts with any of them, shared or not.
bool lockWhole(int fd) {
    // The braces also zero l_pid, which open-file-description locks require.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 reaches to the end of the file, however far it grows.
    lock.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

} // namespace

MachineLock::MachineLock(const QString& folder, const QString& name) {
    m_folder = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_folder < 0)
        throw VMError(QStringLiteral("Couldn't open “%1”: %2").arg(folder, reason(errno)));
    // flock belongs to the open file: a second operation in this same process is refused too.
    if (::flock(m_folder, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno. The destructor doesn't run when a
        // constructor throws, so each failure closes its descriptors by hand.
        const int error = errno;
        ::close(m_folder);
        if (error == EWOULDBLOCK) throw VMError(QStringLiteral("Another operation on %1 is under way.").arg(name));
        throw VMError(QStringLiteral("Couldn't lock “%1”: %2").arg(folder, reason(error)));
    }
    const QString disk = QDir(folder).filePath(QLatin1String(VMFiles::disk));
    // A write lock needs a descriptor open for writing.
    m_disk = ::open(QFile::encodeName(disk).constData(), O_RDWR | O_CLOEXEC);
    if (m_disk < 0) {
        const int error = errno;
        ::close(m_folder);
        throw VMError(QStringLiteral("Couldn't open “%1”: %2").arg(disk, reason(error)));
    }
    if (!lockWhole(m_disk)) {
        const int error = errno;
        ::close(m_disk);
        ::close(m_folder);
        if (error == EAGAIN || error == EACCES) throw VMError(QStringLiteral("%1 is running. Stop it first.").arg(name));
        throw VMError(QStringLiteral("Couldn't lock “%1”: %2").arg(disk, reason(error)));
    }
}

MachineLock::~MachineLock() {
    if (m_disk >= 0) ::close(m_disk);
    if (m_folder >= 0) ::close(m_folder);
}

bool MachineLock::diskInUse(const QString& disk) {
    const int fd = ::open(QFile::encodeName(disk).constData(), O_RDONLY | O_CLOEXEC);
    // A disk that can't be opened, such as a missing one, counts as not in use.
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_GETLK takes no lock: it overwrites the struct with a conflicting lock, or sets F_UNLCK
    // if there is none.
    const bool used = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return used;
}

} // namespace tovra::machines
