#include "BaseImageCache.h"

#include "DatedRelease.h"
#include "DownloadPart.h"
#include "Downloads.h"
#include "PreparationLock.h"
#include "PublishedSums.h"
#include "QCOW2.h"
#include "machines/library/base/VMError.h"
#include "machines/library/base/VMLibraryRun.h"
#include "machines/library/records/PrivateFolder.h"
#include "machines/library/records/VMFiles.h"
#include "shared/core/OffThread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <qcoro/qcorotimer.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovra::machines::VMLibrary {

namespace {

std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Moves `from` to `to` within one file system and refuses to replace an existing file: a second
// preparation of the same image running at once fails here instead of swapping the cache file
// under a machine being copied from it.
void moveIntoPlace(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // File systems without the flag: a hard link fails just the same when the target exists.
        if (::link(source.constData(), target.constData()) == 0) {
            ::unlink(source.constData());
            return;
        }
        error = errno;
    }
    throw std::filesystem::filesystem_error("Couldn't move the image into the cache", fsPath(from),
                                            fsPath(to), std::error_code(error, std::generic_category()));
}

// Data and name on the disk before the rename makes them the cache: without it a power cut may
// leave a cache file of the right size full of zeros.
void syncPath(const QString& path, bool folder) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw std::filesystem::filesystem_error("Couldn't write the image to disk", fsPath(path),
                                                std::error_code(error, std::generic_category()));
    }
    ::close(fd);
}

void syncAndMove(const QString& from, const QString& to) {
    syncPath(from, false);
    moveIntoPlace(from, to);
    syncPath(QFileInfo(to).absolutePath(), true);
}

// The digest of the download a cache file came from: written last, so its presence says the
// cache file before it is complete and checked.
void writeDigest(const QString& path, const QString& digest, const QUrl& url) {
    QSaveFile file(path);
    const QJsonObject record{
        {QStringLiteral("digest"), digest},
        {QStringLiteral("url"), url.toString()},
        {QStringLiteral("verified"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(record).toJson()) < 0 || !file.commit())
        throw VMError(QStringLiteral("Couldn't write “%1”: %2").arg(path, file.errorString()));
    syncPath(QFileInfo(path).absolutePath(), true);
}

QCoro::Task<QByteArray> publishedDigest(PublishedSums sums) {
    const QString what = QStringLiteral("the checksums “%1”").arg(sums.url.toString());
    QCoro::Task<QByteArray> fetching = fetchFresh(sums.url, what);
    const QByteArray text = co_await std::move(fetching);
    const auto digest = sums.digestIn(text);
    if (!digest)
        throw VMError(
            QStringLiteral("The checksums “%1” have no %2 line for “%3”")
                .arg(sums.url.toString(), PublishedSums::nameOf(sums.algorithm).toUpper(), sums.imageName));
    co_return *digest;
}

// The folder of one preparation inside the images folder, where the download lands and the disk
// is unpacked or converted: on the cache's own disk, so the finished image is renamed into place,
// never copied. Removed when the preparation ends, however it ends.
class ScratchFolder {
public:
    explicit ScratchFolder(const QString& images)
        : m_path(QDir(images).filePath(QLatin1String(VMFiles::unpackPrefix) +
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())) {
        makePrivateFolder(m_path);
    }
    ~ScratchFolder() { QDir(m_path).removeRecursively(); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// How far another preparation's download has come, from its part and record; none while unknown.
std::optional<double> partFraction(const QString& folder, const QString& id) {
    const auto record = DownloadPart::readRecord(DownloadPart::recordPath(folder, id));
    if (!record || record->length <= 0) return std::nullopt;
    return std::clamp(double(QFileInfo(DownloadPart::partPath(folder, id)).size()) / double(record->length),
                      0.0, 1.0);
}

QCoro::Task<> shortPause() {
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(250);
    co_await pause;
}

void unpack(const QString& archive, const QString& folder, const QString& member, const QString& cache,
            const Cancellation* cancellation) {
    run(QStringLiteral("/usr/bin/tar"), {QStringLiteral("-xJf"), archive, QStringLiteral("-C"), folder, member},
        cancellation);
    const QString extracted = QDir(folder).filePath(member);
    // The archive comes from outside: a link by that name would make a host file the base image.
    struct stat info {};
    if (::lstat(QFile::encodeName(extracted).constData(), &info) == 0 && !S_ISREG(info.st_mode))
        throw VMError(QStringLiteral("“%1” in the downloaded archive is not a regular file").arg(member));
    // Whatever mode the archive gave it: a disk is its owner's alone.
    ::chmod(QFile::encodeName(extracted).constData(), 0600);
    syncAndMove(extracted, cache);
}

} // namespace

QStringList removeStaleParts(std::chrono::hours age) {
    const QDir folder(imagesDirectory());
    const QDateTime limit = QDateTime::currentDateTimeUtc().addSecs(-std::chrono::seconds(age).count());
    const auto old = [&](const QString& path) { return QFileInfo(path).lastModified().toUTC() < limit; };
    QStringList removed;
    const QString partSuffix = QLatin1String(VMFiles::partSuffix);
    for (const QString& name : folder.entryList({QLatin1Char('*') + partSuffix}, QDir::Files | QDir::Hidden)) {
        const QString path = folder.filePath(name);
        if (!old(path) || DownloadPart::isBusy(path)) continue;
        const QString record = DownloadPart::recordPath(folder.path(), name.chopped(partSuffix.size()));
        if (!QFile::remove(path)) continue;
        removed << path;
        if (QFile::remove(record)) removed << record;
    }
    // A record whose part went some other way tells a resume nothing any more.
    const QString recordSuffix = QLatin1String(VMFiles::partRecordSuffix);
    for (const QString& name : folder.entryList({QLatin1Char('*') + recordSuffix}, QDir::Files | QDir::Hidden)) {
        const QString path = folder.filePath(name);
        const QString part = DownloadPart::partPath(folder.path(), name.chopped(recordSuffix.size()));
        if (old(path) && !QFileInfo::exists(part) && QFile::remove(path)) removed << path;
    }
    return removed;
}

QCoro::Task<QString> baseImage(CloudImage image, Progress progress) {
    return baseImage(std::move(image), std::move(progress), std::make_shared<Cancellation>());
}

QCoro::Task<QString> baseImage(CloudImage image, Progress progress, std::shared_ptr<Cancellation> cancellation) {
    const QString cache = cachePath(image);
    if (image.isCached()) co_return cache;
    makePrivateFolder(imagesDirectory());
    // Another preparation of this image (a second creation in the window, `tovra vm create` at the
    // same time) is waited for, never refused nor undercut: its download serves both, and only the
    // holder ever replaces the cache file.
    PreparationLock turn(imagesDirectory(), image.id);
    if (!turn.tryTake()) {
        const QString waiting = QStringLiteral("Waiting for another download of %1…").arg(image.name);
        do {
            progress(waiting, partFraction(imagesDirectory(), image.id));
            cancellation->check();
            QCoro::Task<> pausing = shortPause();
            co_await std::move(pausing);
            cancellation->check();
        } while (!turn.tryTake());
        if (image.isCached()) co_return cache;
    }
    removeStaleParts();
    // A cache file without its digest was left by a crash before the digest was written, or by a
    // version that checked nothing. The published sums cover the download, not the disk made
    // from it, so the only check left is to fetch it again.
    if (QFileInfo::exists(cache) && !QFile::remove(cache))
        throw VMError(QStringLiteral("Couldn't replace the unchecked image “%1”").arg(cache));

    const QString downloading = QStringLiteral("Downloading %1…").arg(image.name);
    progress(downloading, std::nullopt);
    // Named tasks and arguments only: see Downloads.cpp on g++ 12 and co_await temporaries.
    QCoro::Task<QUrl> resolving = image.resolveURL();
    const QUrl latest = co_await std::move(resolving);
    cancellation->check();
    QCoro::Task<QUrl> pinning = DatedRelease::resolve(image, latest);
    const QUrl url = co_await std::move(pinning);
    cancellation->check();
    const auto sums = PublishedSums::forImage(image, url);
    if (!sums) throw VMError(QStringLiteral("No published checksum is known for “%1”").arg(url.toString()));
    QCoro::Task<QByteArray> fetchingSums = publishedDigest(*sums);
    const QByteArray expected = co_await std::move(fetchingSums);
    cancellation->check();
    const QString algorithm = PublishedSums::nameOf(sums->algorithm);

    // Shared with the hashing work, which must own what it uses.
    auto part =
        std::make_shared<DownloadPart>(imagesDirectory(), image.id, PublishedSums::hashOf(sums->algorithm));
    const QString recorded = algorithm + QLatin1Char(':') + QString::fromLatin1(expected);
    QCoro::Task<> opening = offThread([part, url, recorded] { part->open(url, recorded); });
    co_await std::move(opening);
    std::function<void(double)> onFraction = [progress, downloading](double fraction) {
        progress(downloading, fraction);
    };
    QByteArray received;
    try {
        QCoro::Task<> fetchingImage = download(url, *part, std::move(onFraction), cancellation);
        co_await std::move(fetchingImage);
        received = part->digest();
    } catch (...) {
        // A cut keeps its part for the next attempt to resume, and so does a creation the user
        // called off: the next one goes on where this one stopped.
        throw;
    }
    if (received != expected) {
        // A release may have changed its sums while we downloaded: ask once more.
        QCoro::Task<QByteArray> again = publishedDigest(*sums);
        const QByteArray published = co_await std::move(again);
        if (received != published) {
            part->discard();
            throw VMError(QStringLiteral("The download of %1 does not match the checksum its distribution "
                                         "publishes (%2 expected %3, received %4); nothing was kept")
                              .arg(image.name, algorithm.toUpper(), QString::fromLatin1(published),
                                   QString::fromLatin1(received)));
        }
    }
    const QString verified = algorithm + QLatin1Char(':') + QString::fromLatin1(received);

    const ScratchFolder scratch(imagesDirectory());
    const QString downloaded = part->path();
    try {
        cancellation->check();
        if (image.format.kind == CloudImage::Format::Kind::tarXZ) {
            progress(QStringLiteral("Unpacking %1…").arg(image.name), std::nullopt);
            // Into a folder of its own, so that no member of the archive can land on the download.
            const QString unpacked = QDir(scratch.path()).filePath(QStringLiteral("unpacked"));
            makePrivateFolder(unpacked);
            auto work = [archive = downloaded, unpacked, member = image.format.member, cache, cancellation] {
                unpack(archive, unpacked, member, cache, cancellation.get());
            };
            QCoro::Task<> unpacking = offThread(std::move(work));
            co_await std::move(unpacking);
        } else {
            const QString converting = QStringLiteral("Converting %1…").arg(image.name);
            progress(converting, 0.0);
            auto work = [source = downloaded, folder = scratch.path(), cache, progress, converting, cancellation] {
                const QString raw = QDir(folder).filePath(QStringLiteral("disk.raw"));
                // The converter reports after every table: the point where a cancelled creation stops it.
                QCOW2::convert(
                    source, raw,
                    [&](double fraction) {
                        cancellation->check();
                        progress(converting, fraction);
                    },
                    QCOW2::Then::Sync);
                cancellation->check();
                syncAndMove(raw, cache);
            };
            QCoro::Task<> conversion = offThread(std::move(work));
            co_await std::move(conversion);
        }
        writeDigest(digestPath(image), verified, url);
    } catch (...) {
        // The same bytes would fail the same way: nothing of this preparation stays. Called off,
        // the verified download stays for the next creation to take up without fetching it again.
        if (!cancellation->isCancelled()) part->discard();
        throw;
    }
    part->discard();
    cancellation->check();
    co_return cache;
}

} // namespace tovra::machines::VMLibrary
