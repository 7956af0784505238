/*
 * Works out where the checksum file for an image is published and reads the image's digest out of
 * its text; fetching that text is left to the caller. forImage() chooses the address, algorithm
 * and layout from the image's family and file name, and digestIn() needs the same name, algorithm
 * and layout to read the answer. digestIn() and namesWith() search the same parsed lines, one by
 * name and the other by digest. Digests are held as lower-case hex. Whatever can't be found or
 * decided comes back as an empty result, not as an exception.
 */
#include "PublishedSums.h"

#include <QList>
#include <QRegularExpression>

namespace tovra::machines {

namespace {

// Each hex digit holds 4 bits: 256 / 4 = 64 and 512 / 4 = 128.
int hexLength(PublishedSums::Algorithm algorithm) {
    return algorithm == PublishedSums::Algorithm::sha256 ? 64 : 128;
}

// Resolving a bare name replaces the last path segment: "SHA256SUMS" against ".../42/disk.qcow2"
// gives ".../42/SHA256SUMS".
QUrl sibling(const QUrl& url, const QString& name) {
    return url.resolved(QUrl(name));
}

// "Fedora-Cloud-Base-Generic-42-1.1.x86_64.qcow2" is listed in "Fedora-Cloud-42-1.1-x86_64-CHECKSUM".
std::optional<QString> fedoraChecksumName(const QString& image) {
    // The captures for the name above are "42-1.1" and "x86_64". The pattern must fit the whole
    // name, so a differently built one yields no address instead of a wrong one.
    static const QRegularExpression pattern(
        QStringLiteral("\\AFedora-Cloud-Base-Generic-(.+)\\.(x86_64|aarch64)\\.qcow2\\z"));
    const auto match = pattern.match(image);
    if (!match.hasMatch()) return std::nullopt;
    return QStringLiteral("Fedora-Cloud-%1-%2-CHECKSUM").arg(match.captured(1), match.captured(2));
}

// One parsed digest line; the name is empty when the line held a digest alone.
struct Entry {
    QString name;
    QByteArray hex;
    QByteArray tag; // BSD lines name their algorithm
};

// A line fits one form at most: a BSD line starts with "S", which is no hex digit, and a bare
// digest has no space. The digest's length isn't checked here, so a word such as "deadbeef" passes
// as a bare digest until entriesIn() drops it.
std::optional<Entry> parseLine(const QByteArray& line) {
    static const QRegularExpression bsd(QStringLiteral("\\A(SHA256|SHA512) \\((.+)\\) = ([0-9A-Fa-f]+)\\z"));
    static const QRegularExpression gnu(QStringLiteral("\\A([0-9A-Fa-f]+) [ *](.+)\\z"));
    static const QRegularExpression bare(QStringLiteral("\\A([0-9A-Fa-f]+)\\z"));
    const QString text = QString::fromUtf8(line);
    if (const auto m = bsd.match(text); m.hasMatch())
        return Entry{m.captured(2), m.captured(3).toLatin1().toLower(), m.captured(1).toLatin1()};
    if (const auto m = gnu.match(text); m.hasMatch())
        return Entry{m.captured(2), m.captured(1).toLatin1().toLower(), {}};
    if (const auto m = bare.match(text); m.hasMatch())
        return Entry{{}, m.captured(1).toLatin1().toLower(), {}};
    return std::nullopt;
}

} // namespace

std::optional<PublishedSums> PublishedSums::forImage(const CloudImage& image, const QUrl& imageUrl) {
    const QString name = imageUrl.fileName();
    // An address ending in a slash has no file name, and so nothing to look up in a sums file.
    if (name.isEmpty() || !imageUrl.isValid()) return std::nullopt;
    switch (image.family) {
    case CloudImage::Family::debian:
        return PublishedSums{sibling(imageUrl, QStringLiteral("SHA512SUMS")), name, Algorithm::sha512,
                             Layout::list};
    case CloudImage::Family::ubuntu:
        return PublishedSums{sibling(imageUrl, QStringLiteral("SHA256SUMS")), name, Algorithm::sha256,
                             Layout::list};
    case CloudImage::Family::fedora: {
        const auto checksum = fedoraChecksumName(name);
        if (!checksum) return std::nullopt;
        QUrl url = sibling(imageUrl, *checksum);
        // download.fedoraproject.org sends each client on to a mirror of its choosing; the sums
        // must come from the project itself, whose master server answers without a redirect.
        if (url.host() == QLatin1String("download.fedoraproject.org"))
            url.setHost(QStringLiteral("dl.fedoraproject.org"));
        return PublishedSums{url, name, Algorithm::sha256, Layout::list};
    }
    case CloudImage::Family::rhel:
        // These images each have a sums file of their own, named after the image; the rest of the
        // family shares one list per folder.
        if (name.startsWith(QLatin1String("Rocky-")))
            return PublishedSums{sibling(imageUrl, name + QStringLiteral(".CHECKSUM")), name,
                                 Algorithm::sha256, Layout::single};
        return PublishedSums{sibling(imageUrl, QStringLiteral("CHECKSUM")), name, Algorithm::sha256,
                             Layout::list};
    case CloudImage::Family::alpine:
        return PublishedSums{sibling(imageUrl, name + QStringLiteral(".sha512")), name, Algorithm::sha512,
                             Layout::single};
    }
    return std::nullopt;
}

namespace {

// Comments, signature armour and anything else that is no digest line are passed over.
QList<Entry> entriesIn(const QByteArray& text, PublishedSums::Algorithm algorithm) {
    const QByteArray tag = algorithm == PublishedSums::Algorithm::sha256 ? "SHA256" : "SHA512";
    QList<Entry> entries;
    for (QByteArray line : text.split('\n')) {
        // Also takes off the carriage return of a CRLF line, which would otherwise keep the
        // patterns from matching.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        auto entry = parseLine(line);
        // For lines without a tag the length alone tells the algorithms apart: with sha256 asked
        // for, a line of 128 digits is dropped.
        if (!entry || entry->hex.size() != hexLength(algorithm)) continue;
        if (!entry->tag.isEmpty() && entry->tag != tag) continue;
        // "./disk.qcow2" and "disk.qcow2" name the same file, and callers look for the plain form.
        if (entry->name.startsWith(QLatin1String("./"))) entry->name.remove(0, 2);
        entries.append(*entry);
    }
    return entries;
}

} // namespace

std::optional<QByteArray> PublishedSums::digestIn(const QByteArray& text, const QString& imageName,
                                                  Algorithm algorithm, Layout layout) {
    const QList<Entry> entries = entriesIn(text, algorithm);
    if (layout == Layout::single) {
        // A lone digest is taken whatever name it carries, even none. Past this point a bare
        // digest can't match, having no name to compare with the image's.
        if (entries.size() == 1) return entries.front().hex;
        // Several lines in a file for one image: only the one naming it can be trusted.
    }
    std::optional<QByteArray> found;
    for (const Entry& entry : entries) {
        if (entry.name != imageName) continue;
        // Two different digests for one name: neither can be believed.
        if (found && *found != entry.hex) return std::nullopt;
        // The same digest listed again for this name passes the check above and changes nothing.
        found = entry.hex;
    }
    return found;
}

// The reverse lookup: gives the names listed with this digest, each once and in file order. `hex`
// must be lower case, as the parsed digests are, or nothing matches.
QStringList PublishedSums::namesWith(const QByteArray& text, Algorithm algorithm, const QByteArray& hex) {
    QStringList names;
    for (const Entry& entry : entriesIn(text, algorithm))
        if (entry.hex == hex && !entry.name.isEmpty() && !names.contains(entry.name)) names << entry.name;
    return names;
}

// Whatever isn't sha256 is taken as sha512, here and in nameOf(), hexLength() and entriesIn(); a
// third algorithm would have to be added in all four and in the BSD pattern.
QCryptographicHash::Algorithm PublishedSums::hashOf(Algorithm algorithm) {
    return algorithm == Algorithm::sha256 ? QCryptographicHash::Sha256 : QCryptographicHash::Sha512;
}

QString PublishedSums::nameOf(Algorithm algorithm) {
    return algorithm == Algorithm::sha256 ? QStringLiteral("sha256") : QStringLiteral("sha512");
}

} // namespace tovra::machines
