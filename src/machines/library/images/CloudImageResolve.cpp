// Where a catalogue entry downloads from. The "latest" entries ask their distribution, over the
// network: kept apart from the catalogue itself, which programs that only list images read without
// linking any of that.
#include "CloudImage.h"

#include "Downloads.h"
#include "machines/library/base/VMError.h"

namespace tovra::machines {

namespace {

const QString fedoraReleases = QStringLiteral("https://fedoraproject.org/releases.json");
const QString alpineFolder =
    QStringLiteral("https://dl-cdn.alpinelinux.org/alpine/latest-stable/releases/cloud/");

QCoro::Task<QUrl> resolve(CloudImage image) {
    switch (image.source.kind) {
    case CloudImage::Source::Kind::url:
        co_return CloudImage::mirrored(QUrl(image.source.url));
    case CloudImage::Source::Kind::fedoraLatest: {
        // Named tasks and arguments only: see Downloads.cpp on g++ 12 and co_await temporaries.
        const QUrl list = CloudImage::mirrored(QUrl(fedoraReleases));
        QCoro::Task<QByteArray> fetching = VMLibrary::fetch(list);
        const QByteArray body = co_await std::move(fetching);
        const auto url = CloudImage::latestFedora(body);
        if (!url) throw VMError(QStringLiteral("Couldn't find the latest Fedora Cloud image"));
        // The list names the distribution's own download server; behind a mirror that is the
        // mirror too, or a mirrored catalogue would still reach out to the internet.
        co_return CloudImage::mirrored(*url);
    }
    case CloudImage::Source::Kind::alpineLatest: {
        const QUrl folder = CloudImage::mirrored(QUrl(alpineFolder));
        QCoro::Task<QByteArray> fetching = VMLibrary::fetch(folder);
        const QByteArray body = co_await std::move(fetching);
        const auto name = CloudImage::latestAlpine(QString::fromUtf8(body));
        if (!name) throw VMError(QStringLiteral("Couldn't find the latest Alpine cloud image"));
        co_return QUrl(folder.toString() + *name);
    }
    }
    throw VMError(QStringLiteral("Unknown image source"));
}

} // namespace

QCoro::Task<QUrl> CloudImage::resolveURL() const {
    // By value: the coroutine may outlive the entry it was called on.
    return resolve(*this);
}

} // namespace tovra::machines
