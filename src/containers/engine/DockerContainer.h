#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovra::engine {

// One element of "/containers/json?all=1". Plain value; the window compares old and new lists.
struct DockerContainer {
    // One port binding of a container.
    struct Port {
        std::optional<QString> ip;     // "IP"
        int privatePort = 0;           // "PrivatePort", required
        std::optional<int> publicPort; // "PublicPort"; none when not published
        QString type;                  // "Type", required

        bool operator==(const Port&) const = default;

        // Throws DecodingError (member missing, null where required, or of the wrong type).
        static Port fromJson(const QJsonValue& json);
    };

    QString id;                                   // "Id", required
    QStringList names;                            // "Names"
    QString image;                                // "Image"
    QString imageID;                              // "ImageID"
    QString state;                                // "State": "running", "paused", "exited", …
    QString status;                               // "Status": the engine's own phrase, shown as is
    QList<Port> ports;                            // "Ports"
    std::optional<QMap<QString, QString>> labels; // "Labels"
    qint64 created = 0;                           // "Created", seconds since the epoch

    bool operator==(const DockerContainer&) const = default;

    // Display name: first name (else the id's first 12 characters) without "/" at either end.
    QString name() const;
    // The same without a copy, for searches over whole lists; valid while the container is unchanged.
    QStringView nameView() const;
    // The name handed to the engine's CLI (the window's terminal actions): the display name when it
    // keeps the engines' rule for container names, else the id's first 12 characters, so that a
    // remote engine cannot name a container as one of the CLI's options.
    QString commandName() const;
    // Docker's and Podman's rule for container names: a letter or digit, then letters, digits,
    // "_", "." and "-".
    static bool isValidName(QStringView name);
    std::optional<QString> composeProject() const;
    std::optional<QString> composeService() const;
    // Distinct published host ports, ascending.
    QList<int> publishedPorts() const;
    // "8080→80  8443→443", or "80 443 (not published)", or "—".
    QString portsText() const;

    // Throws DecodingError.
    static DockerContainer fromJson(const QJsonValue& json);
    // A top-level JSON array of containers; one bad element fails the whole list. Throws DecodingError.
    static QList<DockerContainer> listFromJson(const QByteArray& json);
};

} // namespace tovra::engine
