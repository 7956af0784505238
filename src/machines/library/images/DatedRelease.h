#pragma once

#include "CloudImage.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace tovra::machines {

// A publisher's "latest" address names whatever build is newest at the moment of asking, so its
// sums and its bytes, fetched a moment apart, may come from two builds, and a part resumed a day
// later from a third. Where the publisher's own index ties "latest" to a build of fixed name, the
// download uses that build's address and sums instead:
//  - Debian ("…/latest/"), Ubuntu ("…/current/"): the dated sibling folder whose sums give the
//    image (Debian names it with the date) the digest "latest" has;
//  - Rocky, AlmaLinux ("…latest…" file names): the dated file the same sums give that digest;
//  - Alpine ("latest-stable/"): the release branch folder of the file's version.
// Fedora's release list already names a fixed build: nothing to resolve. Every index is asked of
// the image's own host (a mirror's, behind one), never past it.
struct DatedRelease {
    // The dated address of the image at `url` (resolved and mirrored), or `url` itself when the
    // family has no "latest" indirection or the index names no build carrying the same digest.
    // Throws NetworkError when the host cannot be reached.
    static QCoro::Task<QUrl> resolve(CloudImage image, QUrl url);

    // The dated folder names ("20250210-2019", "20250115.1") a folder listing links to, newest first.
    static QStringList datedFolders(const QString& listing);
    // File names among `names` that stand for the dated build of the "latest" file `latestName`:
    // the part before "latest" and the part after it, with a version between. Newest first.
    static QStringList datedNames(const QString& latestName, const QStringList& names);
};

} // namespace tovra::machines
