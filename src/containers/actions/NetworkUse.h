#pragma once

#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/DockerNetwork.h"

#include <QList>
#include <QString>

// Which containers are attached to which network, and what "Remove Unused" removes, as the Networks
// tab and `tovra networks` both work it out.
namespace tovra::NetworkUse {

struct Member {
    QString container;
    QString address; // "10.88.0.5/16"; empty while the container does not run
    bool operator==(const Member&) const = default;
};

// The containers attached to `network` (running or not), in name order. Podman names its default
// network "podman" in a container's settings but lists it as "bridge"; `all` tells whether the
// engine lists a network of that name itself.
QList<Member> members(const engine::DockerNetwork& network, const QList<engine::DockerNetwork>& all,
                      const QList<engine::ContainerAttachment>& containers);
// The networks with no container that the engine lets go (predefined ones never), in the order given.
QList<engine::DockerNetwork> unused(const QList<engine::DockerNetwork>& networks,
                                    const QList<engine::ContainerAttachment>& containers);
// The DELETE path of one network, by name. "Remove Unused" removes exactly those it listed.
QString removalPath(const engine::DockerNetwork& network);
// "10.88.0.0/16 via 10.88.0.1", subnets joined by ", "; "—" without any.
QString subnetText(const engine::DockerNetwork& network);
// Sorted by name, the predefined ones after the others.
void sort(QList<engine::DockerNetwork>& networks);

} // namespace tovra::NetworkUse
