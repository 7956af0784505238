#include "SSHConfig.h"

#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::machines::SSHConfig {

namespace {

// ssh_config's own quoting: double quotes around a value that may hold spaces, with quotes and
// backslashes escaped.
QByteArray quoted(const QString& value) {
    QByteArray escaped;
    for (const char c : QFile::encodeName(value)) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return '"' + escaped + '"';
}

// A file path for a keyword that also expands "%" tokens (UserKnownHostsFile, IdentityFile).
QByteArray quotedPath(const QString& value) {
    QString doubled = value;
    return quoted(doubled.replace(QLatin1Char('%'), QStringLiteral("%%")));
}

} // namespace

QString hostAlias(const QString& id) {
    return QStringLiteral("tovra-") + id;
}

QByteArray entry(const VMConfig& config, const Endpoint& endpoint) {
    const QByteArray alias = hostAlias(config.id).toUtf8();
    QByteArray text = "# Written by Tovra Machines for " + config.name.toUtf8() +
                      "; rewritten whenever its address changes.\n";
    text += "Host " + alias + "\n";
    text += "  HostName " + endpoint.hostName.toUtf8() + "\n";
    text += "  Port " + QByteArray::number(endpoint.port) + "\n";
    text += "  User " + config.user.toUtf8() + "\n";
    // One known-hosts file for every machine, each key under its alias: ports change at every start.
    text += "  HostKeyAlias " + alias + "\n";
    text += "  UserKnownHostsFile " + quotedPath(endpoint.knownHosts) + "\n";
    // Keys the guest printed at first boot are pinned; a guest that printed none is trusted on first use.
    text += endpoint.pinned ? "  StrictHostKeyChecking yes\n" : "  StrictHostKeyChecking accept-new\n";
    // Named here, since ssh looks in the account's home for its own and never in Tovra's folder.
    for (const QString& identity : endpoint.identities)
        text += "  IdentityFile " + quotedPath(identity) + "\n";
    if (!endpoint.identities.isEmpty()) text += "  IdentitiesOnly yes\n";
    return text;
}

void write(const QString& machineFolder, const VMConfig& config, const Endpoint& endpoint) {
    QSaveFile file(QDir(machineFolder).filePath(QLatin1String(VMFiles::sshConfig)));
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(entry(config, endpoint)) < 0 || !file.commit())
        throw VMError(file.fileName() + QStringLiteral(": ") + file.errorString());
}

QByteArray includeLine(const QString& vmsFolder) {
    return "Include " + quoted(QDir::cleanPath(QFileInfo(vmsFolder).absoluteFilePath()) +
                               QStringLiteral("/*/") + QLatin1String(VMFiles::sshConfig));
}

std::optional<QByteArray> withInclude(const QByteArray& existing, const QByteArray& line) {
    const bool crlf = existing.contains("\r\n");
    const QByteArray newline = crlf ? "\r\n" : "\n";
    for (const QByteArray& each : existing.split('\n'))
        if (each.trimmed() == line) return std::nullopt;
    QByteArray result = "# Tovra Machines: `ssh tovra-NAME` reaches a running machine.\n" + line + "\n";
    if (crlf) result.replace("\n", "\r\n");
    if (!existing.isEmpty()) result += newline + existing;
    return result;
}

IncludeOutcome addInclude(const QString& sshFolder, const QString& vmsFolder,
                          const std::function<bool(QString* error)>& check) {
    using Kind = IncludeOutcome::Kind;
    const QByteArray line = includeLine(vmsFolder);
    const QString path = QDir(sshFolder).filePath(QStringLiteral("config"));
    const QString addByHand = QStringLiteral("Add this line at the top of ") + path + QStringLiteral(":\n") +
                              QString::fromUtf8(line);
    const QByteArray native = QFile::encodeName(path);

    struct stat info {};
    const bool exists = ::lstat(native.constData(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode))
        return {Kind::refused,
                path + QStringLiteral(" is not a plain file, so it was left alone. ") + addByHand};
    // The owner's write bit counts too: a file its owner made read-only is meant to stay as it is,
    // even for root.
    if (exists && (::access(native.constData(), W_OK) != 0 || (info.st_mode & S_IWUSR) == 0))
        return {Kind::refused, path + QStringLiteral(" is not writable, so it was left alone. ") + addByHand};

    QByteArray before;
    if (exists) {
        QFile current(path);
        if (!current.open(QIODevice::ReadOnly))
            return {Kind::refused, current.errorString() + QStringLiteral(". ") + addByHand};
        before = current.readAll();
    } else {
        // ssh refuses a configuration others can write; a new ~/.ssh is the user's alone.
        const QByteArray folder = QFile::encodeName(sshFolder);
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
            return {Kind::refused,
                    sshFolder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))};
    }
    const std::optional<QByteArray> after = withInclude(before, line);
    if (!after) return {Kind::alreadyThere, {}};

    const auto replace = [&](const QByteArray& bytes) -> QString {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return file.errorString();
        file.write(bytes);
        if (!file.commit()) return file.errorString();
        // QSaveFile made a new file: give it the old one's mode and owner back (0600 when new).
        const mode_t mode = exists ? (info.st_mode & 07777) : 0600;
        ::chmod(native.constData(), mode);
        if (exists) (void)!::chown(native.constData(), info.st_uid, info.st_gid);
        return {};
    };
    if (const QString error = replace(*after); !error.isEmpty())
        return {Kind::refused, path + QStringLiteral(": ") + error + QStringLiteral(". ") + addByHand};
    QString why;
    if (check && !check(&why)) {
        if (exists)
            replace(before);
        else
            QFile::remove(path);
        return {Kind::refused, QStringLiteral("ssh did not accept the new configuration (") + why +
                                   QStringLiteral("), so it was put back as it was.")};
    }
    return {Kind::added, {}};
}

} // namespace tovra::machines::SSHConfig
