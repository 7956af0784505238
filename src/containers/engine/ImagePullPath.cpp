#include "ImagePullPath.h"

#include "UrlEscaping.h"

namespace tovra::engine {

QString imagePullPath(const QString& reference) {
    const QString prefix = QStringLiteral("/images/create?fromImage=");
    if (reference.contains(QLatin1Char('@'))) return prefix + urlQueryEscaped(reference);
    QString image = reference, tag = QStringLiteral("latest");
    const qsizetype colon = reference.lastIndexOf(QLatin1Char(':'));
    // "registry:5000/name" has a colon, but it separates a host from its port, not a tag.
    if (colon >= 0 && !reference.mid(colon).contains(QLatin1Char('/'))) {
        image = reference.left(colon);
        tag = reference.mid(colon + 1);
    }
    return prefix + urlQueryEscaped(image) + QStringLiteral("&tag=") + urlQueryEscaped(tag);
}

} // namespace tovra::engine
