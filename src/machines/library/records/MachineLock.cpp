/*
 * Guards a machine's files with two non-blocking locks: a flock on the folder, taken first, then a
 * write lock on the whole disk image. The object owns both descriptors, with -1 for one it doesn't
 * hold, and closing them releases the locks. The static queries test through a short-lived
 * descriptor of their own, so their answer can be outdated once returned.
 */
#include "MachineLock.h"

#include "VMFiles.h"
#include "machines/library/base/VMError.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace tovra::machines {

namespace {

QString reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// QEMU locks bytes of its images with open-file-description locks; a write lock over the whole
// file conflicts with any of them, shared or not.
bool lockWhole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 reaches the end of the file however far it grows.
    lock.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// flock belongs to the open file: a second operation in this same process is refused too.
int lockFolder(const QString& folder, const QString& name) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw VMError(QStringLiteral("Couldn't open “%1”: %2").arg(folder, reason(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) throw VMError(MachineLock::underWayText(name));
        throw VMError(QStringLiteral("Couldn't lock “%1”: %2").arg(folder, reason(error)));
    }
    return fd;
}

} // namespace

QString MachineLock::underWayText(const QString& name) {
    return QStringLiteral("Another operation on %1 is under way.").arg(name);
}

MachineLock MachineLock::folderOnly(const QString& folder, const QString& name) {
    MachineLock lock;
    lock.m_folder = lockFolder(folder, name);
    return lock;
}

// The source is left with -1 in both fields, so its destructor closes nothing and the locks pass
// on unbroken.
MachineLock::MachineLock(MachineLock&& other) noexcept
    : m_folder(std::exchange(other.m_folder, -1)), m_disk(std::exchange(other.m_disk, -1)) {}

bool MachineLock::operationUnderWay(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared request is refused only while someone holds the exclusive lock, so simultaneous
    // queries don't report each other.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

MachineLock::MachineLock(const QString& folder, const QString& name) {
    m_folder = lockFolder(folder, name);
    const QString disk = QDir(folder).filePath(QLatin1String(VMFiles::disk));
    // A write lock needs a descriptor open for writing.
    m_disk = ::open(QFile::encodeName(disk).constData(), O_RDWR | O_CLOEXEC);
    if (m_disk < 0) {
        // The destructor doesn't run when this constructor throws, so each failure path closes
        // what was opened.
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
    // The disk goes first: were the folder free earlier, a new operation could meet the old disk
    // lock and report the machine as running.
    if (m_disk >= 0) ::close(m_disk);
    if (m_folder >= 0) ::close(m_folder);
}

bool MachineLock::diskInUse(const QString& disk) {
    const int fd = ::open(QFile::encodeName(disk).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_GETLK takes no lock: it overwrites `lock` with a conflicting one, or sets l_type to
    // F_UNLCK when there is none.
    const bool used = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return used;
}

} // namespace tovra::machines
