/*
 * Works out which containers are on which network by comparing the attachments in the container
 * records with the list of networks. The member list is the base: a network counts as unused when
 * it is not predefined and its member list is empty. The other functions give a network's removal
 * path, its subnet text and its place in the list. Nothing is stored, so the answers are as fresh
 * as the lists passed in.
 */
#include "NetworkUse.h"

#include "containers/engine/UrlEscaping.h"

#include <algorithm>

namespace tovra::NetworkUse {

using engine::ContainerAttachment;
using engine::DockerNetwork;

namespace {

bool listsName(const QList<DockerNetwork>& all, const QString& name) {
    return std::any_of(all.cbegin(), all.cend(), [&](const DockerNetwork& n) { return n.name == name; });
}

bool joins(const ContainerAttachment::Network& joined, const DockerNetwork& network,
           const QList<DockerNetwork>& all) {
    // The id is compared only when the attachment has one, so two empty ids never count as a
    // match.
    if (joined.name == network.name || (!joined.networkID.isEmpty() && joined.networkID == network.id))
        return true;
    const QString podmanDefault = QStringLiteral("podman");
    // Podman's default network may be listed as "bridge" while containers name it "podman". The
    // two are treated as one only if the list has no network that is really called "podman".
    return network.name == QLatin1String("bridge") && joined.name == podmanDefault &&
           !listsName(all, podmanDefault);
}

} // namespace

QList<Member> members(const DockerNetwork& network, const QList<DockerNetwork>& all,
                      const QList<ContainerAttachment>& containers) {
    QList<Member> result;
    for (const ContainerAttachment& container : containers)
        for (const ContainerAttachment::Network& joined : container.networks)
            if (joins(joined, network, all)) {
                QString address = joined.ipAddress;
                if (!address.isEmpty() && joined.prefixLength > 0)
                    address += QLatin1Char('/') + QString::number(joined.prefixLength);
                result.append({container.name, address});
                // One match is enough: a container appears once even if two of its attachments fit
                // this network.
                break;
            }
    std::sort(result.begin(), result.end(),
              [](const Member& a, const Member& b) { return a.container < b.container; });
    return result;
}

QList<DockerNetwork> unused(const QList<DockerNetwork>& networks,
                            const QList<ContainerAttachment>& containers) {
    QList<DockerNetwork> result;
    // The whole list goes along to members() because the rule for Podman's default network looks
    // for other names in it. Callers should therefore pass all networks, not a filtered selection.
    for (const DockerNetwork& network : networks)
        if (!network.isPredefined() && members(network, networks, containers).isEmpty()) result << network;
    return result;
}

QString removalPath(const DockerNetwork& network) {
    // By name: Podman 4.3 answers a DELETE by id of a network containers still use with 204 and keeps
    // the network, where by name it refuses with its reason. Names are unique on both engines.
    return QStringLiteral("/networks/") + engine::urlPathSegment(network.name);
}

QString subnetText(const DockerNetwork& network) {
    QStringList parts;
    for (const DockerNetwork::Subnet& subnet : network.subnets)
        parts << (subnet.gateway.isEmpty() ? subnet.subnet
                                           : subnet.subnet + QStringLiteral(" via ") + subnet.gateway);
    return parts.isEmpty() ? QStringLiteral("\u2014") : parts.join(QStringLiteral(", "));
}

void sort(QList<DockerNetwork>& networks) {
    std::stable_sort(networks.begin(), networks.end(), [](const DockerNetwork& a, const DockerNetwork& b) {
        // Predefined networks go last: when just one of the two is predefined, a comes first
        // exactly if b is that one. Within each group the order is by name.
        if (a.isPredefined() != b.isPredefined()) return b.isPredefined();
        return a.name < b.name;
    });
}

} // namespace tovra::NetworkUse
