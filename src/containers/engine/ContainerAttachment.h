#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace tovra::engine {

// What one element of "/containers/json?all=1" says about the volumes a container mounts and the
// networks it joined, running or not. Both engines list these there the same way, which the
// volume and network lists themselves do not (Docker's "/networks" names no containers).
struct ContainerAttachment {
    struct Network {
        QString name;      // the key of "NetworkSettings.Networks"
        QString networkID; // "NetworkID": the id on Docker, the name on Podman
        QString ipAddress; // empty while the container does not run
        int prefixLength = 0;
        bool operator==(const Network&) const = default;
    };

    QString id;
    QString name; // the first name without "/"
    QString state;
    QStringList volumes; // names of the "volume" mounts
    QList<Network> networks;

    bool operator==(const ContainerAttachment&) const = default;

    // Throws DecodingError.
    static QList<ContainerAttachment> listFromJson(const QByteArray& json);
};

} // namespace tovra::engine
