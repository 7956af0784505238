/*
 * Makes the per-user folder if needed, then inspects whatever is at that path, so new and existing
 * folders pass the same checks. The first failed check ends with none and, when the caller gave a
 * place for it, a reason that starts with the folder's path.
 */
#include "RuntimeFolder.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

QString RuntimeFolder::path() {
    return u"/tmp/tovra-"_s + QString::number(::getuid());
}

std::optional<QString> RuntimeFolder::ensure(QString* error) {
    return ensureAt(path(), error);
}

std::optional<QString> RuntimeFolder::ensureAt(const QString& folder, QString* error) {
    const QByteArray native = QFile::encodeName(folder);
    const auto refuse = [&](const QString& why) -> std::optional<QString> {
        if (error) *error = folder + u": "_s + why;
        return std::nullopt;
    };
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info {};
    // lstat describes a link itself, where stat would describe its target and the link check could
    // not match.
    if (::lstat(native.constData(), &info) != 0) return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode)) return refuse(u"is a symbolic link; refusing to use it"_s);
    if (!S_ISDIR(info.st_mode)) return refuse(u"is not a folder"_s);
    if (info.st_uid != ::getuid()) return refuse(u"belongs to another user; refusing to use it"_s);
    // Runs after the link and owner checks because chmod follows links.
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    return folder;
}

} // namespace tovra::engine
