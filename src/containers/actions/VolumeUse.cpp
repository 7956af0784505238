/*
 * Matches volumes to containers by name, purely over the lists the caller passes in; a volume
 * counts as unused exactly when its user lookup comes back empty.
 */
#include "VolumeUse.h"

#include "containers/engine/UrlEscaping.h"

#include <algorithm>

namespace tovra::VolumeUse {

using engine::ContainerAttachment;
using engine::DockerVolume;

QStringList users(const QString& volume, const QList<ContainerAttachment>& containers) {
    QStringList names;
    for (const ContainerAttachment& container : containers)
        if (container.volumes.contains(volume)) names << container.name;
    // Case-sensitive order, so "Web" comes before "db".
    names.sort();
    return names;
}

QList<DockerVolume> unused(const QList<DockerVolume>& volumes, const QList<ContainerAttachment>& containers) {
    QList<DockerVolume> result;
    // Every volume scans all containers again, so the cost grows with volumes times containers.
    for (const DockerVolume& volume : volumes)
        if (users(volume.name, containers).isEmpty()) result << volume;
    return result;
}

std::optional<qint64> totalSize(const QList<DockerVolume>& volumes, const engine::VolumeSizes& sizes) {
    qint64 total = 0;
    for (const DockerVolume& volume : volumes) {
        const auto size = sizes.of(volume.name);
        // One unknown size voids the sum: 5, unknown, 7 gives no value, not 12. An empty list
        // gives 0.
        if (!size) return std::nullopt;
        total += *size;
    }
    return total;
}

QString removalPath(const QString& volume) {
    return QStringLiteral("/volumes/") + engine::urlPathSegment(volume);
}

void sort(QList<DockerVolume>& volumes) {
    std::stable_sort(volumes.begin(), volumes.end(), [](const DockerVolume& a, const DockerVolume& b) {
        // When just one is anonymous, the named one goes first, so named "z" precedes anonymous
        // "a".
        if (a.isAnonymous() != b.isAnonymous()) return b.isAnonymous();
        return a.name < b.name;
    });
}

} // namespace tovra::VolumeUse
