#include "PrivateFolder.h"

#include "machines/library/base/VMError.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

[[noreturn]] void fail(const QString& path, int error) {
    throw VMError(QStringLiteral("Couldn't create the folder “%1”: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// mkdir with the reason kept; false when a folder is there already.
bool makeOne(const QString& folder, mode_t mode, const QString& wanted) {
    if (::mkdir(QFile::encodeName(folder).constData(), mode) == 0) return true;
    const int error = errno;
    if (error != EEXIST) fail(wanted, error);
    if (!QFileInfo(folder).isDir()) fail(wanted, ENOTDIR);
    return false;
}

} // namespace

bool makePrivateFolder(const QString& path) {
    // The missing parents, outermost first; each is made with the usual permissions.
    QStringList missing;
    for (QString parent = QFileInfo(path).path(); !QFileInfo::exists(parent);) {
        missing.prepend(parent);
        const QString up = QFileInfo(parent).path();
        if (up == parent) break;
        parent = up;
    }
    for (const QString& parent : missing)
        makeOne(parent, 0700, path);
    if (makeOne(path, 0700, path)) return true;
    // Made by an earlier version, or by hand with the usual permissions.
    tightenFolder(path);
    return false;
}

void tightenFolder(const QString& path) {
    // Opened without following a link, so the mode changed is the folder's that was checked.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0)
        ::fchmod(fd, info.st_mode & 07700);
    ::close(fd);
}

} // namespace tovra::machines
