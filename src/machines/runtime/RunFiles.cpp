/*
 * Names the files of a running machine inside a per-user folder and prepares that folder.
 * ensureFolder() creates it or accepts an existing one, then applies the same checks to both; the
 * path functions only build strings and create nothing.
 */
#include "RunFiles.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::machines::RunFiles {

QString folder() { return QStringLiteral("/tmp/tovra-") + QString::number(::getuid()); }

std::optional<QString> ensureFolder(QString* error) { return ensureFolder(folder(), error); }

std::optional<QString> ensureFolder(const QString& path, QString* error) {
    const auto fail = [&](const QString& why) -> std::optional<QString> {
        if (error) *error = path + QStringLiteral(": ") + why;
        return std::nullopt;
    };
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure here: the checks below decide whether what already exists will do.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info{};
    // lstat: a link to a folder someone else controls must not pass as our folder.
    if (::lstat(native.constData(), &info) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode)) return fail(QStringLiteral("is a symbolic link"));
    if (!S_ISDIR(info.st_mode)) return fail(QStringLiteral("is not a folder"));
    if (info.st_uid != ::getuid()) return fail(QStringLiteral("belongs to another user"));
    // The mask includes the set-id and sticky bits, so 0755 and 01700 are both reset to 0700.
    // Ownership is checked first, so only the user's own folder is changed.
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return path;
}

QString consoleSocket(const QString& id) { return folder() + QLatin1Char('/') + id + QLatin1String(consoleSuffix); }
QString qmpSocket(const QString& id) { return folder() + QLatin1Char('/') + id + QLatin1String(qmpSuffix); }
QString bootLog(const QString& id) { return folder() + QLatin1Char('/') + id + QLatin1String(logSuffix); }

// Counts encoded bytes, not characters: in UTF-8 an "é" takes two. A path of 103 bytes fits, one
// of 104 does not.
bool fitsSocketAddress(const QString& path) { return QFile::encodeName(path).size() <= maxSocketPathBytes; }

} // namespace tovra::machines::RunFiles
