#include "VMCreation.h"

#include "PrivateFolder.h"
#include "SparseCopy.h"
#include "VMError.h"
#include "VMFiles.h"
#include "VMLibrary.h"
#include "shared/core/OffThread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovra::machines::VMLibrary {

namespace {

QString loginName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

// Lengthens the disk to `target` bytes as a hole; a disk that is already as large stays as it is.
void grow(const QString& disk, qint64 target) {
    const QByteArray path = QFile::encodeName(disk);
    struct stat info {};
    const qint64 current = ::stat(path.constData(), &info) == 0 ? qint64(info.st_size) : 0;
    if (current >= target) return;
    if (::truncate(path.constData(), off_t(target)) != 0)
        throw std::system_error(errno, std::generic_category(), "Couldn't grow " + disk.toStdString());
}

} // namespace

QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress) {
    return create(std::move(name), cpus, memoryMB, diskGB, std::move(imageID), std::move(progress),
                  loginName().toLower());
}

QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress, QString user) {
    const auto entry = CloudImage::image(imageID);
    if (!entry) throw VMError(QStringLiteral("Unknown image ") + imageID);
    // Before anything is fetched or copied: the seed would refuse it only after the disk copy,
    // leaving a folder that blocks the name.
    requireGuestUserName(user);
    if (const auto problem = idProblem(slug(name))) throw VMError(*problem);
    // Named tasks and arguments only: see Downloads.cpp on g++ 12 and co_await temporaries.
    QCoro::Task<QString> preparing = baseImage(*entry, progress);
    const QString base = co_await std::move(preparing);

    const QString id = slug(name);
    const QString folder = QDir(directory()).filePath(id);
    const auto exists = [&] { return VMError(QStringLiteral("A VM called “%1” already exists").arg(id)); };
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) == 0) throw exists();
    // Made here or not at all: two creations of one name at once must not share a folder.
    if (!makePrivateFolder(folder)) throw exists();

    progress(QStringLiteral("Copying disk…"), std::nullopt);
    const QString disk = QDir(folder).filePath(QLatin1String(VMFiles::disk));
    auto copyAndGrow = [base, disk, diskGB] {
        SparseCopy::copy(base, disk);
        grow(disk, qint64(diskGB) << 30);
    };
    QCoro::Task<> copying = offThread(std::move(copyAndGrow));
    co_await std::move(copying);

    VMConfig record;
    record.id = id;
    record.name = name;
    record.cpus = cpus;
    record.memoryMB = memoryMB;
    record.diskGB = diskGB;
    record.macAddress = randomMACAddress();
    record.image = imageID;
    record.user = user;
    // The record keeps whole seconds; the returned one should equal what a later reload reads.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    record.created = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);

    progress(QStringLiteral("Writing cloud-init seed…"), std::nullopt);
    auto seed = [record, family = entry->family] { writeSeed(record, family); };
    QCoro::Task<> seeding = offThread(std::move(seed));
    co_await std::move(seeding);
    save(record);
    co_return record;
}

} // namespace tovra::machines::VMLibrary
