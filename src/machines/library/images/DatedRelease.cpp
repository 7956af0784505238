/*
 * Turns a moving image address into that of a fixed build, with published digests as the proof and
 * file or folder names only as hints. The resolver picks a strategy by family; each one checks
 * that the address has the moving shape, reads the digest its sums give it, and accepts a
 * candidate only when that candidate's own sums give the same digest. A missing index, an absent
 * digest or no match all end in the address that came in. The strategies share a sums reader that
 * lives for one resolution, and must get the digest from it before asking it to vouch.
 */
#include "DatedRelease.h"

#include "Downloads.h"
#include "PublishedSums.h"
#include "machines/library/base/VMError.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <optional>
#include <utility>

namespace tovra::machines {

namespace {

// A publisher keeps years of builds; the newest few are where "latest" points, or it is being
// replaced right now and the build before is still it.
constexpr int foldersTried = 3;

// Names that compare as equal keep the order they were found in.
void newestFirst(QStringList& names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& a, const QString& b) { return CloudImage::compareNumeric(a, b) > 0; });
}

// A catalogue answer, or none when the host has no such file (an index or sums a mirror lacks).
QCoro::Task<std::optional<QByteArray>> fetchIndex(QUrl url) {
    std::optional<QByteArray> text;
    // Only VMError and what derives from it becomes "none"; any other exception passes through to
    // the caller.
    try {
        QCoro::Task<QByteArray> fetching = VMLibrary::fetchFresh(url, url.toString());
        text = co_await std::move(fetching);
    } catch (const VMError&) {
    }
    co_return text;
}

// Fetches each sums file once per resolution: Debian's and Ubuntu's list every name of a folder.
class SumsReader {
public:
    explicit SumsReader(CloudImage image) : m_image(std::move(image)) {}

    // Whether the publisher's sums beside `candidate` give it `digest`.
    QCoro::Task<bool> vouches(QUrl candidate, QByteArray digest) {
        const auto sums = PublishedSums::forImage(m_image, candidate);
        if (!sums) co_return false;
        const QString key = sums->url.toString();
        // A failed fetch is stored as an empty entry too, so presence of the key decides, and
        // candidates with the same sums address cost one request even when that file is missing.
        if (!m_texts.contains(key)) {
            QCoro::Task<std::optional<QByteArray>> fetching = fetchIndex(sums->url);
            std::optional<QByteArray> fetched = co_await std::move(fetching);
            m_texts.insert(key, std::move(fetched));
        }
        const std::optional<QByteArray>& text = m_texts[key];
        co_return text && sums->digestIn(*text) == digest;
    }

    // The digest the sums of `url` give it and the sums' text; none when they give none.
    QCoro::Task<std::optional<std::pair<QByteArray, QByteArray>>> digestOf(QUrl url) {
        std::optional<std::pair<QByteArray, QByteArray>> result;
        const auto sums = PublishedSums::forImage(m_image, url);
        if (!sums) co_return result;
        QCoro::Task<std::optional<QByteArray>> fetching = fetchIndex(sums->url);
        const std::optional<QByteArray> text = co_await std::move(fetching);
        if (!text) co_return result;
        // Unlike vouches, this does not look in the map first; it only leaves the text there for
        // later checks. A failed fetch has returned above and stores nothing.
        m_texts.insert(sums->url.toString(), text);
        if (const auto digest = sums->digestIn(*text)) result.emplace(*digest, *text);
        co_return result;
    }

private:
    CloudImage m_image;
    QHash<QString, std::optional<QByteArray>> m_texts;
};

// The folder of `url`, as a URL ending in "/".
QUrl folderOf(const QUrl& url) {
    return url.resolved(QUrl(QStringLiteral(".")));
}

QCoro::Task<QUrl> datedFolder(CloudImage image, QUrl url) {
    const QString name = url.fileName();
    const QUrl folder = folderOf(url);
    // The path ends in "/", so its last section is empty and the folder's name is the one before
    // it: "/a/latest/" gives "latest".
    const QString folderName = folder.path().section(QLatin1Char('/'), -2, -2);
    if (folderName != QLatin1String("latest") && folderName != QLatin1String("current")) co_return url;
    const QUrl parent = folder.resolved(QUrl(QStringLiteral("..")));
    QCoro::Task<std::optional<QByteArray>> listing = fetchIndex(parent);
    const std::optional<QByteArray> index = co_await std::move(listing);
    if (!index) co_return url;
    // The list comes newest first, so the cut keeps the newest ones; a shorter list is kept whole.
    const QStringList folders = DatedRelease::datedFolders(QString::fromUtf8(*index)).mid(0, foldersTried);
    if (folders.isEmpty()) co_return url;

    SumsReader sums(image);
    QCoro::Task<std::optional<std::pair<QByteArray, QByteArray>>> reading = sums.digestOf(url);
    const auto latest = co_await std::move(reading);
    // Without a digest for the moving address there is nothing to compare a dated folder with.
    if (!latest) co_return url;
    // Debian names the dated build's files with the date ("debian-13-generic-amd64-20250210-2019.tar.xz");
    // Ubuntu keeps the name.
    const int dot = name.indexOf(QLatin1Char('.'));
    // The split is at the first dot, so a double extension such as ".tar.xz" stays in one piece
    // and the date goes before it.
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    for (const QString& dated : folders) {
        const QUrl base = parent.resolved(QUrl(dated + QLatin1Char('/')));
        const QStringList candidates{stem + QLatin1Char('-') + dated + extension, name};
        for (const QString& candidate : candidates) {
            const QUrl address = base.resolved(QUrl(candidate));
            QCoro::Task<bool> checking = sums.vouches(address, latest->first);
            const bool vouched = co_await std::move(checking);
            // The first match wins, so the newer of two folders with the same digest is taken, and
            // a newest folder with another digest just gives way to the next.
            if (vouched) co_return address;
        }
    }
    co_return url;
}

QCoro::Task<QUrl> datedFile(CloudImage image, QUrl url) {
    const QString name = url.fileName();
    if (!name.contains(QLatin1String("latest"))) co_return url;
    SumsReader sums(image);
    QCoro::Task<std::optional<std::pair<QByteArray, QByteArray>>> reading = sums.digestOf(url);
    const auto latest = co_await std::move(reading);
    if (!latest) co_return url;
    // The same sums text gives both the digest and the file names listed with it, so no folder
    // listing is needed here.
    const QStringList names = DatedRelease::datedNames(
        name, PublishedSums::namesWith(latest->second, PublishedSums::Algorithm::sha256, latest->first));
    for (const QString& dated : names) {
        const QUrl address = url.resolved(QUrl(dated));
        // Its own sums must say so too: they are what the download is checked against.
        QCoro::Task<bool> checking = sums.vouches(address, latest->first);
        const bool vouched = co_await std::move(checking);
        if (vouched) co_return address;
    }
    co_return url;
}

// The file's own version gives the branch: a name starting "generic_alpine-3.21.2" yields
// "/v3.21/". That leaves a single candidate, with the file name unchanged, and it still has to be
// vouched for.
QCoro::Task<QUrl> branchFolder(CloudImage image, QUrl url) {
    static const QRegularExpression version(QStringLiteral("\\Ageneric_alpine-([0-9]+)\\.([0-9]+)\\."));
    const QString path = url.path();
    const QString latest = QStringLiteral("/latest-stable/");
    const auto match = version.match(url.fileName());
    if (!path.contains(latest) || !match.hasMatch()) co_return url;
    QUrl address(url);
    const QString branch = QStringLiteral("/v%1.%2/").arg(match.captured(1), match.captured(2));
    // Only the last occurrence is replaced, and the branch brings its own slashes because the
    // replaced text includes both.
    address.setPath(QString(path).replace(path.lastIndexOf(latest), latest.size(), branch));
    SumsReader sums(image);
    QCoro::Task<std::optional<std::pair<QByteArray, QByteArray>>> reading = sums.digestOf(url);
    const auto current = co_await std::move(reading);
    if (!current) co_return url;
    QCoro::Task<bool> checking = sums.vouches(address, current->first);
    const bool vouched = co_await std::move(checking);
    co_return vouched ? address : url;
}

} // namespace

// The parameters are taken by value because the coroutine keeps its own copies across each
// suspension, where a reference could outlive what it refers to.
QCoro::Task<QUrl> DatedRelease::resolve(CloudImage image, QUrl url) {
    // Named tasks only: see Downloads.cpp on g++ 12 and co_await temporaries.
    switch (image.family) {
    case CloudImage::Family::debian:
    case CloudImage::Family::ubuntu: {
        QCoro::Task<QUrl> task = datedFolder(image, url);
        co_return co_await std::move(task);
    }
    case CloudImage::Family::rhel: {
        QCoro::Task<QUrl> task = datedFile(image, url);
        co_return co_await std::move(task);
    }
    case CloudImage::Family::alpine: {
        QCoro::Task<QUrl> task = branchFolder(image, url);
        co_return co_await std::move(task);
    }
    case CloudImage::Family::fedora:
        break;
    }
    co_return url;
}

QStringList DatedRelease::datedFolders(const QString& listing) {
    // Links of an index page: "20250210-2019/", "./20250115.1/", absolute ones of the same folder.
    static const QRegularExpression link(
        QStringLiteral("href=\"(?:[^\"]*/)?([0-9]{8}(?:[-.][0-9]+)*)/\""), QRegularExpression::CaseInsensitiveOption);
    QStringList folders;
    for (auto it = link.globalMatch(listing); it.hasNext();) {
        const QString name = it.next().captured(1);
        // A page may link the same folder twice; a repeat would use up one of the few folders
        // tried.
        if (!folders.contains(name)) folders << name;
    }
    newestFirst(folders);
    return folders;
}

QStringList DatedRelease::datedNames(const QString& latestName, const QStringList& names) {
    const int at = latestName.indexOf(QLatin1String("latest"));
    if (at < 0) return {};
    // "Rocky-10-GenericCloud-Base.latest.x86_64.qcow2" → "Rocky-10-GenericCloud-Base-10.0-20250609.1.x86_64.qcow2";
    // "AlmaLinux-10-GenericCloud-latest.x86_64.qcow2" → "AlmaLinux-10-GenericCloud-10.0-20250528.0.x86_64.qcow2".
    QString before = latestName.left(at);
    // Drops the separators before "latest", so ".latest" and "-latest" leave the same stem; the
    // pattern below adds its own "-".
    while (before.endsWith(QLatin1Char('.')) || before.endsWith(QLatin1Char('-')))
        before.chop(1);
    // 6 is the length of "latest"; the rest keeps its leading separator, as in ".x86_64.qcow2".
    const QString after = latestName.mid(at + 6);
    // Both parts are escaped so that their dots match only dots. The part between must start with
    // a digit, so a stem ending in "GenericCloud" does not accept "GenericCloud-Base-10.0", which
    // is another variant.
    const QRegularExpression dated(QStringLiteral("\\A%1-[0-9][0-9.-]*%2\\z")
                                       .arg(QRegularExpression::escape(before), QRegularExpression::escape(after)));
    QStringList found;
    for (const QString& name : names)
        if (name != latestName && dated.match(name).hasMatch()) found << name;
    newestFirst(found);
    return found;
}

} // namespace tovra::machines
