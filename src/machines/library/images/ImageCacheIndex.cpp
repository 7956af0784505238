/*
 * Lists and deletes what lies in the images folder, reading the folder afresh at each call instead
 * of keeping a list in memory. entries() sorts the files by suffix into cached images and partial
 * downloads and matches the images with the machine records. The remove functions go the other
 * way, from an id to file paths, and check the id first so that the path stays inside the folder.
 * removeUnused() joins both halves: it takes one listing and passes the unused images to
 * removeImage().
 */
#include "ImageCacheIndex.h"

#include "BaseImageCache.h"
#include "CloudImage.h"
#include "DownloadPart.h"
#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::machines::ImageCacheIndex {

namespace {

// Sparse images take far less than their length; the window shows what removing them frees.
qint64 onDisk(const QString& path) {
    struct stat info {};
    // A file that can't be examined, such as a digest that isn't there, counts as 0 and doesn't
    // fail the listing.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    // st_blocks counts units of 512 bytes whatever the filesystem's own block size: 2,097,152
    // blocks are 1 GiB, even for an image 10 GiB long.
    return qint64(info.st_blocks) * 512;
}

QString displayName(const QString& id) {
    const auto image = CloudImage::image(id);
    return image ? image->name : id;
}

// A catalogue id names a file in the images folder and nothing else.
void requireId(const QString& id) {
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || id.startsWith(QLatin1Char('.')))
        throw VMError(QStringLiteral("“%1” is not an image of the cache").arg(id));
}

void removeFile(const QString& path) {
    // A file already gone counts as removed, so a removal that failed halfway can be repeated.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw VMError(QStringLiteral("Couldn't remove “%1”: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

QString suffixed(const QString& id, const char* suffix) {
    return QDir(VMLibrary::imagesDirectory()).filePath(id + QLatin1String(suffix));
}

} // namespace

QList<Entry> entries() {
    const QDir folder(VMLibrary::imagesDirectory());
    const QList<VMConfig> machines = VMLibrary::all();
    QList<Entry> images;
    QList<Entry> parts;
    const QStringList files = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& file : files) {
        const QString path = folder.filePath(file);
        if (file.endsWith(QLatin1String(VMFiles::rawSuffix))) {
            Entry entry;
            entry.id = file.chopped(int(qstrlen(VMFiles::rawSuffix)));
            entry.name = displayName(entry.id);
            entry.bytesOnDisk = onDisk(path) + onDisk(suffixed(entry.id, VMFiles::digestSuffix));
            entry.date = QFileInfo(path).lastModified();
            for (const VMConfig& machine : machines)
                if (machine.image == entry.id) entry.machines << machine.name;
            images << entry;
        } else if (file.endsWith(QLatin1String(VMFiles::partSuffix))) {
            Entry entry;
            entry.kind = Entry::Kind::partial;
            entry.id = file.chopped(int(qstrlen(VMFiles::partSuffix)));
            entry.name = displayName(entry.id);
            // The length, not the allocated blocks: the same measure as totalBytes, so the two can
            // be compared.
            entry.bytesOnDisk = QFileInfo(path).size();
            entry.date = QFileInfo(path).lastModified();
            // Without a record totalBytes stays -1, unknown.
            if (const auto record =
                    DownloadPart::readRecord(DownloadPart::recordPath(folder.path(), entry.id)))
                entry.totalBytes = record->length;
            entry.busy = DownloadPart::isBusy(path);
            parts << entry;
        }
    }
    const auto byName = [](const Entry& a, const Entry& b) { return a.name.localeAwareCompare(b.name) < 0; };
    // The folder was read in file name order, and a stable sort keeps that order between entries
    // with equal display names.
    std::stable_sort(images.begin(), images.end(), byName);
    std::stable_sort(parts.begin(), parts.end(), byName);
    return images + parts;
}

// Adds up bytesOnDisk, not the field totalBytes, which is a download's expected length and may be
// -1. An empty list gives 0.
qint64 totalBytes(const QList<Entry>& entries) {
    qint64 total = 0;
    for (const Entry& entry : entries)
        total += entry.bytesOnDisk;
    return total;
}

void removeImage(const QString& id) {
    requireId(id);
    // The digest first: a cache file left without it is never trusted, one without its file is
    // nothing.
    removeFile(suffixed(id, VMFiles::digestSuffix));
    removeFile(suffixed(id, VMFiles::rawSuffix));
}

void removePart(const QString& id) {
    requireId(id);
    const QString path = suffixed(id, VMFiles::partSuffix);
    if (DownloadPart::isBusy(path))
        throw VMError(QStringLiteral("%1 is being downloaded right now").arg(displayName(id)));
    // The part goes before its record: if this throws, the record is still there and entries() can
    // still tell the whole length.
    removeFile(path);
    removeFile(suffixed(id, VMFiles::partRecordSuffix));
}

QStringList removeUnused(const std::function<void(const QString& id)>& removedOne) {
    QStringList removed;
    // The loop runs over a finished list, so deleting files doesn't disturb it.
    for (const Entry& entry : entries()) {
        if (entry.kind != Entry::Kind::image || !entry.machines.isEmpty()) continue;
        removeImage(entry.id);
        removed << entry.id;
        if (removedOne) removedOne(entry.id);
    }
    return removed;
}

} // namespace tovra::machines::ImageCacheIndex
