#include "BaseImageCache.h"

#include "Downloads.h"
#include "PrivateFolder.h"
#include "QCOW2.h"
#include "VMError.h"
#include "VMFiles.h"
#include "VMLibrary.h"
#include "shared/core/OffThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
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
    moveIntoPlace(extracted, cache);
}

} // namespace

QString imagesDirectory() {
    return QDir(directory()).filePath(QLatin1String(VMFiles::images));
}

QString cachePath(const CloudImage& image) {
    return QDir(imagesDirectory()).filePath(image.id + QLatin1String(VMFiles::rawSuffix));
}

QCoro::Task<QString> baseImage(CloudImage image, Progress progress) {
    return baseImage(std::move(image), std::move(progress), std::make_shared<Cancellation>());
}

QCoro::Task<QString> baseImage(CloudImage image, Progress progress, std::shared_ptr<Cancellation> cancellation) {
    const QString cache = cachePath(image);
    if (QFileInfo::exists(cache)) co_return cache;
    makePrivateFolder(imagesDirectory());

    const QString downloading = QStringLiteral("Downloading %1…").arg(image.name);
    progress(downloading, std::nullopt);
    // Named tasks and arguments only: see Downloads.cpp on g++ 12 and co_await temporaries.
    QCoro::Task<QUrl> resolving = image.resolveURL();
    const QUrl url = co_await std::move(resolving);
    cancellation->check();
    const ScratchFolder scratch(imagesDirectory());
    std::function<void(double)> onFraction = [progress, downloading](double fraction) {
        progress(downloading, fraction);
    };
    QCoro::Task<QString> fetchingImage = download(url, scratch.path(), std::move(onFraction), cancellation);
    const QString downloaded = co_await std::move(fetchingImage);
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
            QCOW2::convert(source, raw, [&](double fraction) {
                cancellation->check();
                progress(converting, fraction);
            });
            cancellation->check();
            moveIntoPlace(raw, cache);
        };
        QCoro::Task<> conversion = offThread(std::move(work));
        co_await std::move(conversion);
    }
    cancellation->check();
    co_return cache;
}

} // namespace tovra::machines::VMLibrary
