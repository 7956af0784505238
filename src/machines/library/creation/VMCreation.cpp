#include "VMCreation.h"

#include "VMLibrarySeed.h"
#include "machines/library/base/VMError.h"
#include "machines/library/disks/SparseCopy.h"
#include "machines/library/images/BaseImageCache.h"
#include "machines/library/records/PrivateFolder.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"
#include "shared/core/OffThread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <exception>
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
                  loginName().toLower(), std::make_shared<Cancellation>());
}

QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress, QString user) {
    return create(std::move(name), cpus, memoryMB, diskGB, std::move(imageID), std::move(progress),
                  std::move(user), std::make_shared<Cancellation>());
}

QCoro::Task<VMConfig> create(QString name, int cpus, int memoryMB, int diskGB, QString imageID,
                             Progress progress, QString user, std::shared_ptr<Cancellation> cancellation) {
    const auto entry = CloudImage::image(imageID);
    if (!entry) throw VMError(QStringLiteral("Unknown image ") + imageID);
    // Before anything is fetched or copied: the seed would refuse it only after the disk copy,
    // leaving a folder that blocks the name.
    requireGuestUserName(user);
    if (const auto problem = idProblem(slug(name))) throw VMError(*problem);
    // Named tasks and arguments only: see Downloads.cpp on g++ 12 and co_await temporaries.
    QCoro::Task<QString> preparing = baseImage(*entry, progress, cancellation);
    const QString base = co_await std::move(preparing);
    cancellation->check();

    const QString id = slug(name);
    const QString folder = QDir(directory()).filePath(id);
    const auto exists = [&] { return VMError(QStringLiteral("A VM called “%1” already exists").arg(id)); };
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) == 0) throw exists();
    // Made here or not at all: two creations of one name at once must not share a folder.
    if (!makePrivateFolder(folder)) throw exists();
    // From here on the folder is this creation's: marked before anything else lands in it, so that
    // a crash leaves a folder the next start knows it may remove, and removed on every failure.
    const QString marker = QDir(folder).filePath(QLatin1String(VMFiles::creating));
    std::exception_ptr failure;
    VMConfig record;
    try {
        QFile mark(marker);
        if (!mark.open(QIODevice::WriteOnly)) {
            ::rmdir(QFile::encodeName(folder).constData());
            throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(marker, mark.errorString()));
        }
        mark.close();

        progress(QStringLiteral("Copying disk…"), std::nullopt);
        const QString disk = QDir(folder).filePath(QLatin1String(VMFiles::disk));
        auto copyAndGrow = [base, disk, diskGB, cancellation] {
            SparseCopy::copy(base, disk, [cancellation] { return cancellation->isCancelled(); });
            cancellation->check();
            grow(disk, qint64(diskGB) << 30);
        };
        QCoro::Task<> copying = offThread(std::move(copyAndGrow));
        co_await std::move(copying);
        cancellation->check();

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
        cancellation->check();
        save(record);
        if (!QFile::remove(marker)) throw VMError(QStringLiteral("Couldn't remove “%1”").arg(marker));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Whatever stopped it, the name must stay free: the half-made folder goes.
        QDir(folder).removeRecursively();
        // A stop asked for reads as the cancellation, not as whichever step it interrupted.
        if (cancellation->isCancelled()) throw VMError(Cancellation::message());
        std::rethrow_exception(failure);
    }
    co_return record;
}

QStringList removeLeftovers() {
    QStringList removed;
    const QDir vms(directory());
    const QDir images(imagesDirectory());
    const auto filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    // Scratch folders of downloads (with their partial download inside) and any stray download file.
    for (const QString& entry :
         images.entryList({QLatin1String(VMFiles::unpackPrefix) + QLatin1Char('*'), QStringLiteral("tovra-dl-*")},
                          filters)) {
        const QString path = images.filePath(entry);
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) continue;
        const bool gone = S_ISDIR(info.st_mode) ? QDir(path).removeRecursively() : QFile::remove(path);
        if (gone) removed << path;
    }
    // Parts a week old: a download nobody came back to is disk space the user cannot see.
    removed << removeStaleParts();
    // Machine folders a creation marked and never finished; nothing else is touched.
    for (const QString& entry : vms.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString path = vms.filePath(entry);
        struct stat info {};
        if (::lstat(QFile::encodeName(QDir(path).filePath(QLatin1String(VMFiles::creating))).constData(), &info) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        if (QDir(path).removeRecursively()) removed << path;
    }
    return removed;
}

} // namespace tovra::machines::VMLibrary
