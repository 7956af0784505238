#include "PreparationLock.h"

#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::machines {

PreparationLock::PreparationLock(const QString& folder, const QString& id)
    : m_path(QDir(folder).filePath(id + QLatin1String(VMFiles::preparationLockSuffix))) {}

PreparationLock::~PreparationLock() {
    if (m_fd < 0) return;
    // Removed while still held: no later preparation can lock this file and think it alone.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

bool PreparationLock::tryTake() {
    if (m_fd >= 0) return true;
    const QByteArray path = QFile::encodeName(m_path);
    // A few rounds at most: each one lost means another preparation took and let go in between.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat opened {};
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            const int error = fd < 0 ? errno : ELOOP;
            if (fd >= 0) ::close(fd);
            throw VMError(QStringLiteral("Couldn't open “%1”: %2")
                              .arg(m_path, QString::fromLocal8Bit(std::strerror(error))));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // The file locked must still be the one at the name: its holder may have removed it
        // between our open and our lock.
        struct stat named {};
        if (::lstat(path.constData(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

} // namespace tovra::machines
