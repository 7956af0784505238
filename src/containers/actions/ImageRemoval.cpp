/*
 * Builds the path for deleting an image. path() asks forces() whether to add the force flag, so
 * both rest on the same two-tag threshold.
 */
#include "ImageRemoval.h"

#include "containers/engine/UrlEscaping.h"

namespace tovra::ImageRemoval {

using engine::urlPathSegment;

bool forces(const engine::DockerImage& image) {
    return image.tags().size() >= 2;
}

QString path(const engine::DockerImage& image) {
    const QStringList tags = image.tags();
    if (tags.size() == 1) return QStringLiteral("/images/") + urlPathSegment(tags.first());
    return QStringLiteral("/images/") + urlPathSegment(image.id) + (forces(image) ? QStringLiteral("?force=1") : QString());
}

} // namespace tovra::ImageRemoval
