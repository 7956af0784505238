#pragma once

#include "CloudImage.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace tovra::machines {

// Where a distribution publishes the digest of one of its images, and how that file reads. The
// digest is what ties a download to its publisher: nothing reaches the cache unless they agree.
struct PublishedSums {
    enum class Algorithm { sha256, sha512 };
    // `list`: lines naming many files (GNU "hex  name", BSD "SHA256 (name) = hex"), of which the
    // image's own is the one. `single`: a file made for this image alone, whose one digest counts
    // whatever name it gives (Alpine's bare hex; Rocky's file names the dated build, not "latest").
    enum class Layout { list, single };

    QUrl url;
    QString imageName; // the image's file name, as the sums file names it
    Algorithm algorithm = Algorithm::sha256;
    Layout layout = Layout::list;

    bool operator==(const PublishedSums&) const = default;

    // The sums of the image at `imageUrl` (already resolved and mirrored) of `image`'s publisher,
    // at the same relative place on the same host. None for an address the rule does not fit.
    static std::optional<PublishedSums> forImage(const CloudImage& image, const QUrl& imageUrl);

    // The image's digest in a sums file's text, lower-case hex; none when the file has no line for
    // it (or a line of the wrong length, or of another algorithm).
    static std::optional<QByteArray> digestIn(const QByteArray& text, const QString& imageName,
                                              Algorithm algorithm, Layout layout);
    std::optional<QByteArray> digestIn(const QByteArray& text) const {
        return digestIn(text, imageName, algorithm, layout);
    }
    // The file names a sums file's text gives the digest `hex` (lower-case), in its order.
    static QStringList namesWith(const QByteArray& text, Algorithm algorithm, const QByteArray& hex);

    static QCryptographicHash::Algorithm hashOf(Algorithm algorithm);
    // "sha256" or "sha512": the prefix a stored digest carries.
    static QString nameOf(Algorithm algorithm);
};

} // namespace tovra::machines
