#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// What the image cache holds, for the window that shows it and lets the user take the space back:
// the base images (with the machines made from each) and the downloads under way or cut.
namespace tovra::machines::ImageCacheIndex {

struct Entry {
    enum class Kind { image, partial };
    Kind kind = Kind::image;
    QString id;   // the catalogue id (the file's name without its suffix)
    QString name; // the catalogue's display name, or the id for an image it no longer has
    qint64 bytesOnDisk = 0;
    QDateTime date;         // when the image was cached, or the part last grew
    QStringList machines;   // names of the machines made from the image, in record order
    qint64 totalBytes = -1; // partial only: the whole download, when the server said
    bool busy = false;      // partial only: a preparation is writing it right now

    bool operator==(const Entry&) const = default;
};

// Everything in the images folder of the VMs folder: images first (by name), then parts.
QList<Entry> entries();
// The space all entries take on disk.
qint64 totalBytes(const QList<Entry>& entries);

// Removes a cached image and its digest; the machines made from it keep their own disks. Throws
// VMError with the system's reason.
void removeImage(const QString& id);
// Removes a partial download and its record; refused (VMError) while a preparation writes it.
void removePart(const QString& id);
// Removes every cached image no machine was made from; returns the ids removed, and tells
// `removedOne` of each as it goes. Throws VMError for the first that cannot go (those before it
// are gone, and were told).
QStringList removeUnused(const std::function<void(const QString& id)>& removedOne = {});

} // namespace tovra::machines::ImageCacheIndex
