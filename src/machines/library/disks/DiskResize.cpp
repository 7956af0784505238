#include "DiskResize.h"

#include "SnapshotStore.h"
#include "SparseCopy.h"
#include "machines/library/base/VMError.h"
#include "machines/library/records/RecordChange.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"
#include "shared/core/ByteCountFormatter.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tovra::machines::DiskResize {

namespace {

QString folderOf(const VMConfig& config) {
    return QDir(VMLibrary::directory()).filePath(config.id);
}

QString diskPath(const QString& folder) {
    return QDir(folder).filePath(QLatin1String(VMFiles::disk));
}

qint64 length(const QString& disk) {
    struct stat info {};
    if (::stat(QFile::encodeName(disk).constData(), &info) != 0)
        throw VMError(QStringLiteral("Couldn't read “%1”: %2").arg(disk, QString::fromLocal8Bit(std::strerror(errno))));
    return qint64(info.st_size);
}

qint64 freeSpace(const QString& folder) {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0) return 0;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

} // namespace

Plan plan(const VMConfig& config, int newGB) {
    const QString folder = folderOf(config);
    const QString disk = diskPath(folder);
    Plan result;
    result.currentBytes = length(disk);
    result.newBytes = qint64(std::max(newGB, config.diskGB)) << 30;
    result.usedBytes = SparseCopy::allocatedBytes(disk);
    result.freeBytes = freeSpace(folder);
    return result;
}

QString spaceStatement(const Plan& plan) {
    const QString statement = QStringLiteral("The disk takes %1 now and may come to take up to %2 more; %3 is free.")
                                  .arg(ByteCountFormatter::binary(plan.usedBytes),
                                       ByteCountFormatter::binary(std::max<qint64>(plan.growthBytes(), 0)),
                                       ByteCountFormatter::binary(plan.freeBytes));
    if (plan.fitsFreeSpace()) return statement;
    return statement + QStringLiteral(" The guest will see the full size, but writes fail once the free space runs out.");
}

QString sizeProblem(const VMConfig& config, int newGB) {
    if (newGB <= config.diskGB)
        return QStringLiteral("The new size must be larger than %1 GiB: a disk can only grow.").arg(config.diskGB);
    if (newGB > maximumGB) return QStringLiteral("The new size must be at most %1 GiB.").arg(maximumGB);
    return {};
}

VMConfig grow(const VMConfig& given, int newGB) {
    // A restore cut short is finished or undone first, and the record it leaves is the one grown.
    const VMConfig config = SnapshotStore::recover(given).record.value_or(given);
    if (const QString problem = sizeProblem(config, newGB); !problem.isEmpty()) throw VMError(problem);
    const QString disk = diskPath(folderOf(config));
    // Under the machine's lock, from the record as it is now: a restore may have changed it since
    // `config` was read.
    return RecordChange::apply(config, RecordChange::Machine::stopped, [&](const VMConfig& current) {
        if (const QString problem = sizeProblem(current, newGB); !problem.isEmpty()) throw VMError(problem);
        const qint64 target = qint64(newGB) << 30;
        // The record may lag behind a file grown by hand or by an earlier resize whose record was
        // lost: never cut a disk, whatever the record says.
        if (length(disk) < target && ::truncate(QFile::encodeName(disk).constData(), off_t(target)) != 0)
            throw VMError(QStringLiteral("Couldn't grow “%1”: %2")
                              .arg(disk, QString::fromLocal8Bit(std::strerror(errno))));
        VMConfig grown = current;
        grown.diskGB = newGB;
        return grown;
    });
}

} // namespace tovra::machines::DiskResize
