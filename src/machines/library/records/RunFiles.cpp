/*
 * Works out where a running machine's sockets and logs lie, and checks the folder that holds them.
 * The names are pure functions of the VMs folder, the id and a suffix, so separate processes
 * arrive at the same path without talking to each other. Nothing here creates the files
 * themselves, and building a path does not make the folder: ensureFolder has to succeed before
 * something is put there.
 */
#include "RunFiles.h"

#include "VMLibraryRecords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::machines::RunFiles {

QString folder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Only an absolute path: a relative one would follow whatever the working directory is.
    if (!runtime.isEmpty() && runtime.startsWith('/'))
        return QFile::decodeName(runtime) + QStringLiteral("/tovra");
    // /tmp is shared by all users, so the uid keeps their folders apart.
    return QStringLiteral("/tmp/tovra-") + QString::number(::getuid());
}

std::optional<QString> ensureFolder(QString* error) {
    return ensureFolder(folder(), error);
}

std::optional<QString> ensureFolder(const QString& path, QString* error) {
    const auto fail = [&](const QString& why) -> std::optional<QString> {
        if (error) *error = path + QStringLiteral(": ") + why;
        return std::nullopt;
    };
    const QByteArray native = QFile::encodeName(path);
    // Makes one level, so a missing parent is reported as a failure. An existing entry passes on
    // to the checks below, whoever made it.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info {};
    // lstat: a link to a folder someone else controls must not pass as our folder.
    if (::lstat(native.constData(), &info) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode)) return fail(QStringLiteral("is a symbolic link"));
    if (!S_ISDIR(info.st_mode)) return fail(QStringLiteral("is not a folder"));
    if (info.st_uid != ::getuid()) return fail(QStringLiteral("belongs to another user"));
    // Comes after the owner check, so just our own folder is changed. The mask covers the set-id
    // and sticky bits too: 0755 and 01700 both become 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return path;
}

QString vmsFolderTag(const QString& vmsFolder) {
    // Spellings such as "/a/vms/" and "/a/./vms" give one tag; symbolic links are not resolved, so
    // a link to the folder gets another.
    const QString absolute = QDir::cleanPath(QFileInfo(vmsFolder).absoluteFilePath());
    return QString::fromLatin1(
        QCryptographicHash::hash(QFile::encodeName(absolute), QCryptographicHash::Sha256).toHex().left(8));
}

QString path(const QString& id, const char* suffix, const QString& vmsFolder, const QString& runFolder) {
    const QString vms = vmsFolder.isEmpty() ? VMLibrary::directory() : vmsFolder;
    const QString run = runFolder.isEmpty() ? folder() : runFolder;
    // For example "/run/user/1000/tovra" + "/" + "3f2a9c1b" + "-" + "web" + ".sock".
    return run + QLatin1Char('/') + vmsFolderTag(vms) + QLatin1Char('-') + id + QLatin1String(suffix);
}

QString consoleSocket(const QString& id, const QString& vmsFolder) {
    return path(id, consoleSuffix, vmsFolder);
}
QString qmpSocket(const QString& id, const QString& vmsFolder) {
    return path(id, qmpSuffix, vmsFolder);
}
QString bootLog(const QString& id, const QString& vmsFolder) {
    return path(id, logSuffix, vmsFolder);
}

bool fitsSocketAddress(const QString& path) {
    // Counted in encoded bytes, not characters: an "é" can take two.
    return QFile::encodeName(path).size() <= maxSocketPathBytes;
}

std::optional<QString> idProblem(const QString& id, const QString& vmsFolder, const QString& runFolder) {
    if (QFile::encodeName(id).size() > maxFolderNameBytes)
        return QStringLiteral("The name is too long for a folder. Choose a shorter name.");
    // No socket suffix is longer than the console's, so if this path fits, the others do. With the
    // run folder "/run/user/1000/tovra", 35 of the 103 bytes are taken by folder, tag and suffix,
    // which leaves 68 for the id.
    if (!fitsSocketAddress(path(id, consoleSuffix, vmsFolder, runFolder)))
        return QStringLiteral(
            "The name is too long for the machine's console socket. Choose a shorter name.");
    return std::nullopt;
}

} // namespace tovra::machines::RunFiles
