/*
 * Builds the fixed list of cloud images for the host's architecture and holds the network-free
 * half of turning an entry into a download address. The list is made once, on first use, and
 * lookups by id read that shared copy. For the "latest" sources, `resolveURL` fetches a release
 * list or folder listing and hands the text to `latestFedora` or `latestAlpine`, which pick the
 * newest match or return none. Addresses pass through `mirrored`, which reads the environment on
 * each call, so they can be redirected without touching the list.
 */
#include "CloudImage.h"

#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QtGlobal>

namespace tovra::machines {

namespace {

// The catalogue follows the host: arm64 images on arm64, amd64/x86_64 images elsewhere.
#if defined(Q_PROCESSOR_ARM_64)
constexpr auto debianArch = "arm64";
constexpr auto ubuntuArch = "arm64";
// Also fills the Alpine file name pattern in `latestAlpine`, not only the Fedora, Rocky and Alma
// names.
constexpr auto rpmArch = "aarch64";
#else
constexpr auto debianArch = "amd64";
constexpr auto ubuntuArch = "amd64";
constexpr auto rpmArch = "x86_64";
#endif

// The braces initialise `CloudImage` by position, so the order here has to follow the order of its
// fields.
CloudImage entry(const char* id, const char* name, CloudImage::Family family, CloudImage::Source source,
                 CloudImage::Format format, int downloadMB) {
    return {QString::fromUtf8(id), QString::fromUtf8(name), family,
            std::move(source),     std::move(format),       downloadMB};
}

CloudImage::Source fixed(const QString& url) {
    return {CloudImage::Source::Kind::url, url};
}

// `makeCatalogue` copies these two, so they must be constructed before the first call of `all()`;
// any call made once main has started meets that.
const CloudImage::Format qcow2{CloudImage::Format::Kind::qcow2, {}};
const CloudImage::Format diskRaw{CloudImage::Format::Kind::tarXZ, QStringLiteral("disk.raw")};

QList<CloudImage> makeCatalogue() {
    using F = CloudImage::Family;
    using K = CloudImage::Source::Kind;
    // %1 is the release's code name, %2 its number and %3 the architecture: on an amd64 host
    // Debian 13 ends in trixie/latest/debian-13-generic-amd64.tar.xz.
    const QString debian =
        QStringLiteral("https://cloud.debian.org/images/cloud/%1/latest/debian-%2-generic-%3.tar.xz");
    // %1 stands twice, and one argument fills both places.
    const QString ubuntu =
        QStringLiteral("https://cloud-images.ubuntu.com/%1/current/%1-server-cloudimg-%2.img");
    const QString arch = QLatin1String(rpmArch);
    // An id names the cache files and is kept in machine records, so changing one here cuts
    // existing machines and cached images off from their entry.
    return {
        entry("debian-13", "Debian 13 (trixie)", F::debian,
              fixed(debian.arg(QLatin1String("trixie"), QLatin1String("13"), QLatin1String(debianArch))),
              diskRaw, 300),
        entry("debian-12", "Debian 12 (bookworm)", F::debian,
              fixed(debian.arg(QLatin1String("bookworm"), QLatin1String("12"), QLatin1String(debianArch))),
              diskRaw, 270),
        entry("ubuntu-26.04", "Ubuntu 26.04 LTS", F::ubuntu,
              fixed(ubuntu.arg(QLatin1String("resolute"), QLatin1String(ubuntuArch))), qcow2, 700),
        entry("ubuntu-24.04", "Ubuntu 24.04 LTS", F::ubuntu,
              fixed(ubuntu.arg(QLatin1String("noble"), QLatin1String(ubuntuArch))), qcow2, 620),
        entry("ubuntu-26.10", "Ubuntu 26.10", F::ubuntu,
              fixed(ubuntu.arg(QLatin1String("stonking"), QLatin1String(ubuntuArch))), qcow2, 800),
        entry("fedora", "Fedora Cloud (latest)", F::fedora, {K::fedoraLatest, {}}, qcow2, 550),
        entry("rocky-10", "Rocky Linux 10", F::rhel,
              fixed(QStringLiteral("https://dl.rockylinux.org/pub/rocky/10/images/%1/"
                                   "Rocky-10-GenericCloud-Base.latest.%1.qcow2")
                        .arg(arch)),
              qcow2, 520),
        entry("alma-10", "AlmaLinux 10", F::rhel,
              fixed(QStringLiteral("https://repo.almalinux.org/almalinux/10/cloud/%1/images/"
                                   "AlmaLinux-10-GenericCloud-latest.%1.qcow2")
                        .arg(arch)),
              qcow2, 470),
        entry("alpine", "Alpine Linux (latest)", F::alpine, {K::alpineLatest, {}}, qcow2, 200),
    };
}

// A base-10 integer and nothing else (an optional sign and digits: no spaces, no fraction), so a
// release whose version is not a plain number never counts as the newest.
std::optional<qlonglong> wholeInteger(const QString& text) {
    // \z rather than $, which would also accept a newline after the last digit.
    static const QRegularExpression pattern(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!pattern.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    // The pattern sets no length limit, so a number too large for 64 bits matches and is turned
    // away here.
    if (!ok) return std::nullopt;
    return value;
}

} // namespace

const QList<CloudImage>& CloudImage::all() {
    static const QList<CloudImage> catalogue = makeCatalogue();
    return catalogue;
}

// The match is exact and case-sensitive, and the caller gets its own copy of the entry.
std::optional<CloudImage> CloudImage::image(const QString& id) {
    for (const CloudImage& image : all())
        if (image.id == id) return image;
    return std::nullopt;
}

bool CloudImage::isCached() const {
    // These have to stay the same paths as `cachePath` and `digestPath` give, or a filled cache
    // would look empty. Only the files' presence is tested, not their contents.
    const QDir images(QDir(VMLibrary::directory()).filePath(QLatin1String(VMFiles::images)));
    // Without its digest a cache file is fetched again before use.
    return QFileInfo::exists(images.filePath(id + QLatin1String(VMFiles::rawSuffix))) &&
           QFileInfo::exists(images.filePath(id + QLatin1String(VMFiles::digestSuffix)));
}

std::optional<QUrl> CloudImage::latestFedora(const QByteArray& releases) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(releases, &parseError);
    // An empty body is a parse error too, so it throws rather than counting as a list without
    // releases.
    if (parseError.error != QJsonParseError::NoError) throw VMError(parseError.errorString());
    // Anything but an array of objects holds no release.
    const QJsonArray list = document.isArray() ? document.array() : QJsonArray();
    // A single element that is not an object rejects the whole list, even when others would
    // qualify.
    for (const QJsonValue& value : list)
        if (!value.isObject()) return std::nullopt;

    std::optional<qlonglong> bestVersion;
    QString bestLink;
    for (const QJsonValue& value : list) {
        const QJsonObject release = value.toObject();
        const QJsonValue arch = release.value(QLatin1String("arch"));
        const QJsonValue variant = release.value(QLatin1String("variant"));
        const QJsonValue version = release.value(QLatin1String("version"));
        const QJsonValue link = release.value(QLatin1String("link"));
        if (!arch.isString() || arch.toString() != QLatin1String(rpmArch)) continue;
        if (!variant.isString() || variant.toString() != QLatin1String("Cloud")) continue;
        if (!version.isString() || !link.isString()) continue;
        const auto number = wholeInteger(version.toString());
        const QString address = link.toString();
        if (!number || !address.contains(QLatin1String("Cloud-Base-Generic")) ||
            !address.endsWith(QLatin1String(".qcow2")))
            continue;
        // Strictly greater: among equal versions the first listed stays.
        if (!bestVersion || *number > *bestVersion) {
            bestVersion = number;
            bestLink = address;
        }
    }
    if (!bestVersion) return std::nullopt;
    const QUrl url(bestLink, QUrl::StrictMode);
    // The list is fetched over HTTPS; a plain or other-scheme link would let anyone on the path
    // hand over the image (and, beside it, its sums).
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
    return url;
}

// Searches the raw text, so the listing's markup doesn't matter, and a name that appears both as
// link and as label is harmless: the repeat compares equal and is passed over.
std::optional<QString> CloudImage::latestAlpine(const QString& listing) {
    static const QRegularExpression pattern(
        QStringLiteral("generic_alpine-([0-9.]+)-%1-uefi-cloudinit-r([0-9]+)\\.qcow2")
            .arg(QLatin1String(rpmArch)));
    std::optional<QString> best;
    for (auto it = pattern.globalMatch(listing); it.hasNext();) {
        const QString name = it.next().captured(0);
        // Whole names are compared. The fixed text is the same in each, so the version decides
        // first and the -r revision after it: 3.21.0 beats 3.9.0, and r10 beats r9 of the same
        // version.
        if (!best || compareNumeric(name, *best) > 0) best = name;
    }
    return best;
}

int CloudImage::compareNumeric(const QString& a, const QString& b) {
    // ICU's numeric collation: runs of digits compare by value ("r9" before "r10", "a01" as "a1").
    // A fixed locale, so that the newest image does not depend on the user's language; the C
    // locale would fall back to a collator without the numeric mode.
    QCollator collator(QLocale(QLocale::English, QLocale::UnitedStates));
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseSensitive);
    const int order = collator.compare(a, b);
    // The collator promises only the sign of its result; this narrows it to the -1, 0 or 1 callers
    // are told to expect.
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

QUrl CloudImage::mirrored(const QUrl& url) {
    const QString base = qEnvironmentVariable("TOVRA_IMAGE_MIRROR");
    if (base.isEmpty()) return url;
    const QUrl mirror(base);
    // Starts as a copy, so the query and fragment of the original address survive.
    QUrl result(url);
    result.setScheme(mirror.scheme());
    result.setUserInfo(mirror.userInfo());
    result.setHost(mirror.host());
    // Without a port in the mirror's address this is -1, which clears any port the original had.
    result.setPort(mirror.port());
    QString prefix = mirror.path(QUrl::FullyEncoded);
    // The original path brings its own leading slash: a mirror path of /m/ becomes /m, and /a/b
    // ends up as /m/a/b, not /m//a/b.
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    // Both halves are already percent-encoded, and tolerant mode keeps them so. The default mode
    // would take the text as decoded and turn %20 into %2520.
    result.setPath(prefix + url.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    return result;
}

} // namespace tovra::machines
