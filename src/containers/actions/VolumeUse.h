#pragma once

#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/DockerVolume.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Which containers use which volume, and what "Remove Unused" removes, as the Volumes tab and
// `tovra volumes` both work it out.
namespace tovra::VolumeUse {

// The names of the containers (running or not) that mount the volume, in name order.
QStringList users(const QString& volume, const QList<engine::ContainerAttachment>& containers);
// The volumes no container mounts, in the order given.
QList<engine::DockerVolume> unused(const QList<engine::DockerVolume>& volumes,
                                   const QList<engine::ContainerAttachment>& containers);
// The bytes those volumes hold; none while any of them has no size (the disk usage not answered yet).
std::optional<qint64> totalSize(const QList<engine::DockerVolume>& volumes, const engine::VolumeSizes& sizes);
// The DELETE path of one volume. "Remove Unused" removes exactly the volumes it listed, one by one,
// rather than asking the engine to prune: a volume made after the list was shown is never taken, and
// both engines remove named volumes alike.
QString removalPath(const QString& volume);
// Sorted by name, anonymous ones after the named.
void sort(QList<engine::DockerVolume>& volumes);

} // namespace tovra::VolumeUse
