#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra::machines {

// One entry of the image catalogue: a distribution's cloud image for the host's architecture.
struct CloudImage {
    // Only `alpine` changes behaviour (the seed's console set-up); the others name the distribution.
    enum class Family { debian, ubuntu, fedora, rhel, alpine };

    // Where the image comes from: a fixed address, or the newest release found when it is needed.
    struct Source {
        enum class Kind { url, fedoraLatest, alpineLatest };
        Kind kind = Kind::url;
        QString url; // `url` only

        bool operator==(const Source&) const = default;
    };

    // How the download becomes a raw disk.
    struct Format {
        enum class Kind { tarXZ, qcow2 };
        Kind kind = Kind::qcow2;
        QString member; // `tarXZ` only: the raw disk's name inside the archive

        bool operator==(const Format&) const = default;
    };

    QString id;   // stored in each machine's record and used as the cache file's name
    QString name; // display name, also used in progress texts
    Family family = Family::debian;
    Source source;
    Format format;
    int downloadMB = 0; // approximate, shown before the first download

    bool operator==(const CloudImage&) const = default;

    // The nine entries in the order the new-machine form offers them.
    static const QList<CloudImage>& all();
    static std::optional<CloudImage> image(const QString& id);

    // The download address; for the "latest" sources it asks the distribution's server. Throws
    // VMError when no release qualifies, NetworkError when the server cannot be reached.
    QCoro::Task<QUrl> resolveURL() const;

    // Whether the raw base image is already in the image cache, with the digest it was checked by.
    bool isCached() const;

    // The newest qualifying Fedora Cloud image in a release list, none when there is none.
    // Throws VMError with the parser's message when the list is not JSON.
    static std::optional<QUrl> latestFedora(const QByteArray& releases);
    // The newest Alpine cloud image's file name in a folder listing, none when there is none.
    static std::optional<QString> latestAlpine(const QString& listing);
    // Numeric string order: runs of digits compare by value, the rest as text. -1, 0 or 1.
    static int compareNumeric(const QString& a, const QString& b);

    // With "TOVRA_IMAGE_MIRROR" set, the mirror's scheme and host (and path, as a prefix) stand in
    // for those of `url`; otherwise `url` as it is.
    static QUrl mirrored(const QUrl& url);
};

} // namespace tovra::machines
