#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace tovra::engine {

// One element of "/networks". Which containers are attached is read from the containers list
// (ContainerAttachment): Docker leaves "Containers" empty here, Podman fills it.
struct DockerNetwork {
    struct Subnet {
        QString subnet;  // "Subnet": "10.88.0.0/16"
        QString gateway; // "Gateway"
        bool operator==(const Subnet&) const = default;
    };

    QString id;     // "Id", required
    QString name;   // "Name", required
    QString driver; // "Driver": "bridge", "host", "null", …
    QString scope;  // "Scope"
    bool internal = false;
    std::optional<QDateTime> created;
    QList<Subnet> subnets; // "IPAM.Config"
    QMap<QString, QString> labels;
    QMap<QString, QString> options; // "Options"

    bool operator==(const DockerNetwork&) const = default;

    // One the engine makes itself and refuses to remove: Docker's bridge, host and none (its bridge
    // also says so in its options), Podman's default network (named "podman", listed as "bridge").
    bool isPredefined() const;

    // Throws DecodingError.
    static QList<DockerNetwork> listFromJson(const QByteArray& json);
};

} // namespace tovra::engine
