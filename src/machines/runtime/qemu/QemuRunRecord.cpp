/*
 * Stores a QEMU process's pid and running-since time as a small JSON object, and tells whether a
 * pid still belongs to that run. read() and write() deal with the file alone; a record that reads
 * well does not show that its process is alive. For that, commandLine() takes the live arguments
 * from /proc and isRunOf() looks in them for the disk and the monitor socket.
 */
#include "QemuRunRecord.h"

#include "QemuMachine.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <unistd.h>

namespace tovra::machines {

std::optional<QemuRunRecord> QemuRunRecord::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Text that is not JSON yields an empty object, so its pid becomes 0 and is refused below.
    const QJsonObject object = QJsonDocument::fromJson(file.read(4096)).object();
    const qint64 pid = object.value(QStringLiteral("pid")).toInteger(0);
    if (pid <= 1 || pid > INT_MAX) return std::nullopt;
    QemuRunRecord record;
    record.pid = pid_t(pid);
    const QDateTime since =
        QDateTime::fromString(object.value(QStringLiteral("runningSince")).toString(), Qt::ISODateWithMs);
    if (since.isValid()) record.runningSince = since;
    return record;
}

bool QemuRunRecord::write(const QString& path) const {
    QJsonObject object{{QStringLiteral("pid"), qint64(pid)}};
    if (runningSince)
        object.insert(QStringLiteral("runningSince"), runningSince->toUTC().toString(Qt::ISODateWithMs));
    // commit() renames a finished temporary file into place, so a reader never meets half a
    // record.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    return file.commit();
}

std::optional<QStringList> QemuRunRecord::commandLine(pid_t pid) {
    if (pid <= 1) return std::nullopt;
    const QString folder = QStringLiteral("/proc/") + QString::number(pid);
    // The folder belongs to the process's user: another user's process is never ours to take.
    if (QFileInfo(folder).ownerId() != ::getuid()) return std::nullopt;
    QFile file(folder + QStringLiteral("/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) return std::nullopt; // a zombie, or a kernel thread
    QStringList arguments;
    // Every argument ends in a NUL; without dropping the last one, split() would add an empty
    // argument.
    for (const QByteArray& argument : bytes.chopped(bytes.endsWith('\0') ? 1 : 0).split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    return arguments;
}

bool QemuRunRecord::isRunOf(const QStringList& arguments, const QString& disk, const QString& qmpSocket) {
    // The very options the launch gave (QemuMachine): the disk's drive and the monitor's socket.
    const QString drive =
        QStringLiteral("if=none,id=disk0,format=raw,file=") + qemuOptionValue(disk) + QLatin1Char(',');
    const QString monitor =
        QStringLiteral("unix:") + qemuOptionValue(qmpSocket) + QStringLiteral(",server=on,wait=off");
    bool hasDrive = false, hasMonitor = false;
    // An option's value is the next argument, hence the stop one short of the end. The drive is
    // compared as a prefix because more settings follow it; its closing comma keeps "/a/disk" from
    // matching "/a/disk2".
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        hasDrive |= arguments[i] == QLatin1String("-drive") && arguments[i + 1].startsWith(drive);
        hasMonitor |= arguments[i] == QLatin1String("-qmp") && arguments[i + 1] == monitor;
    }
    return hasDrive && hasMonitor;
}

} // namespace tovra::machines
