// The VMs folder and the records in it.
#include "VMLibraryRecords.h"

#include "MachineLock.h"
#include "PrivateFolder.h"
#include "RunFiles.h"
#include "VMFiles.h"
#include "machines/library/base/VMError.h"
#include "shared/core/Config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tovra::machines::VMLibrary {

namespace {

// An id joined to the VMs folder must name a folder inside it and nothing else: records are
// files on disk and could say "../..".
void requirePlainFolderName(const QString& id) {
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..") ||
        id.contains(QLatin1Char('/')) || id.contains(QChar(0)))
        throw VMError(QStringLiteral("“%1” is not a valid VM id").arg(id));
}

} // namespace

QString directory() {
    if (qEnvironmentVariableIsSet("TOVRA_VMS_DIR")) return qEnvironmentVariable("TOVRA_VMS_DIR");
    return QDir(Config::directory()).filePath(QStringLiteral("vms"));
}

QList<VMConfig> all() {
    QList<VMConfig> configs;
    // Plain system calls relative to the folder: one open and a read or two per record, where
    // QDir and QFile would add several stats each, and `tovra vm list` pays for them in every run.
    DIR* folder = opendir(QFile::encodeName(directory()).constData());
    if (!folder) return configs;
    const QByteArray configName = QByteArray("/") + VMFiles::config;
    // In the order the file system lists the entries, which breaks ties below.
    while (const dirent* entry = readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        const int fd = openat(dirfd(folder), (name + configName).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        QByteArray json;
        char buffer[16384];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0) json.append(buffer, got);
        ::close(fd);
        if (got < 0) continue;
        const auto config = VMConfig::fromJSON(json);
        // A copied folder still holds the original's id: listed, it would make two rows drive
        // one machine, and deleting the copy would trash the original.
        if (config && config->id == QFile::decodeName(name)) configs.append(*config);
    }
    closedir(folder);
    std::stable_sort(configs.begin(), configs.end(),
                     [](const VMConfig& a, const VMConfig& b) { return a.created < b.created; });
    return configs;
}

void save(const VMConfig& config) {
    requirePlainFolderName(config.id);
    const QString folder = QDir(directory()).filePath(config.id);
    makePrivateFolder(folder);
    QSaveFile file(QDir(folder).filePath(QLatin1String(VMFiles::config)));
    const QByteArray json = config.toJSON();
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size() || !file.commit())
        throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(file.fileName(), file.errorString()));
}

void deleteVM(const QString& id, const QString& name) {
    requirePlainFolderName(id);
    const QString path = QFileInfo(QDir(directory()).filePath(id)).absoluteFilePath();
    if (!QFileInfo(path).exists())
        throw VMError(QStringLiteral("Couldn't move “%1” to the Trash: it does not exist").arg(path));
    // Held through the move: a snapshot half-copied into a folder that went to the Trash would be
    // neither finished nor cleaned up.
    const MachineLock hold = MachineLock::folderOnly(path, name.isEmpty() ? id : name);
    // Without the data folder Qt 6.4 "trashes" into the current directory and reports success.
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    QFile folder(path);
    if (!folder.moveToTrash())
        throw VMError(QStringLiteral("Couldn't move “%1” to the Trash: %2").arg(path, folder.errorString()));
    forgetHostKey(id);
}

std::optional<QString> guestUserNameProblem(const QString& user) {
    // The portable login-name set of useradd; anything else could also change the agetty and
    // login command lines it goes into, or turn into an option of ssh's.
    static const QRegularExpression name(QStringLiteral("^[a-z_][a-z0-9_.-]*\\$?$"));
    if (name.match(user).hasMatch()) return std::nullopt;
    return QStringLiteral("The user name “%1” can't be used in the guest").arg(user);
}

void requireGuestUserName(const QString& user) {
    if (const auto problem = guestUserNameProblem(user)) throw VMError(*problem);
}

std::optional<QString> startProblem(const VMConfig& config) {
    if (auto problem = guestUserNameProblem(config.user)) return problem;
    if (MachineLock::operationUnderWay(QDir(directory()).filePath(config.id)))
        return MachineLock::underWayText(config.name);
    return std::nullopt;
}

void forgetHostKey(const QString& id) {
    const QString knownHosts = QDir(directory()).filePath(QLatin1String(VMFiles::knownHosts));
    if (!QFileInfo::exists(knownHosts)) return;
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    if (keygen.isEmpty()) return;
    QProcess process;
    process.setProgram(keygen);
    process.setArguments({QStringLiteral("-R"), QStringLiteral("tovra-") + id, QStringLiteral("-f"), knownHosts});
    // Nothing to ask the user: the tool must never wait on the program's own input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    // The backup ssh-keygen leaves holds the key just removed; a later machine of the name never needs it.
    QFile::remove(knownHosts + QStringLiteral(".old"));
}

QString slug(const QString& name) {
    const QString lower = name.toLower();
    // Whole user-perceived characters, so that a decomposed "é" (e + combining accent) or the
    // dotted "i̇" that full lower-casing makes of "İ" stays one letter.
    QString mapped;
    mapped.reserve(lower.size());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, lower);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        const QStringView cluster = QStringView(lower).mid(start, end - start);
        start = end;
        if (cluster.isEmpty()) continue;
        char32_t first = cluster.at(0).unicode();
        if (cluster.size() > 1 && cluster.at(0).isHighSurrogate() && cluster.at(1).isLowSurrogate())
            first = QChar::surrogateToUcs4(cluster.at(0), cluster.at(1));
        if (QChar::isLetterOrNumber(first))
            mapped += cluster;
        else
            mapped += QLatin1Char('-');
    }
    const QString joined = mapped.split(QLatin1Char('-'), Qt::SkipEmptyParts).join(QLatin1Char('-'));
    return joined.isEmpty() ? QStringLiteral("vm") : joined;
}

std::optional<QString> idProblem(const QString& id) {
    if (id == QLatin1String(VMFiles::images))
        return QStringLiteral("“images” is the name of the image cache's folder. Choose another name.");
    return RunFiles::idProblem(id);
}

QString randomMACAddress() {
    quint8 octets[6];
    for (quint8& octet : octets)
        octet = quint8(QRandomGenerator::global()->bounded(256));
    octets[0] = quint8((octets[0] | 0x02) & ~0x01); // locally administered, unicast
    QStringList groups;
    for (quint8 octet : octets)
        groups << QStringLiteral("%1").arg(octet, 2, 16, QLatin1Char('0'));
    return groups.join(QLatin1Char(':'));
}

} // namespace tovra::machines::VMLibrary
