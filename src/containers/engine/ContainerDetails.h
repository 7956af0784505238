#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovra::engine {

// What "/containers/{id}/json" says about one container, with the members the details pane and
// `tovra inspect` show. Docker and Podman answer with the same names; where they differ (Podman's
// empty "Health" object for a container without a health check, its extra environment entries, the
// order of "Mounts") the record keeps what the engine said and the readers below say how.
struct ContainerDetails {
    struct PortBinding {
        QString containerPort; // "80/tcp", the key of "NetworkSettings.Ports"
        QString hostIp;        // "HostIp": empty (Podman) or "0.0.0.0" / "::" (Docker) for every interface
        std::optional<int> hostPort; // "HostPort"; none when the port is exposed but not published
        bool operator==(const PortBinding&) const = default;
    };
    struct Mount {
        QString type;          // "Type": "volume", "bind", "tmpfs"
        QString name;          // "Name": the volume's name; empty for a bind mount
        QString source;        // "Source"
        QString destination;   // "Destination"
        bool readOnly = false; // not "RW"
        bool operator==(const Mount&) const = default;
    };
    struct Network {
        QString name;      // the key of "NetworkSettings.Networks"
        QString ipAddress; // "IPAddress", empty when none
        int prefixLength = 0;
        QString gateway;
        QString macAddress;
        bool operator==(const Network&) const = default;
    };
    struct Variable {
        QString name;
        QString value;
        bool operator==(const Variable&) const = default;
    };

    QString id;
    QString name; // "Name" without its leading "/"
    QDateTime created;
    // "State"
    QString state; // "Status": "running", "exited", …
    int exitCode = 0;
    QString error;                 // the runtime's reason a start failed, else empty
    std::optional<QString> health; // "Health.Status"; none without a health check (Podman: "")
    int restartCount = 0;
    std::optional<QDateTime> startedAt;  // none before the first start ("0001-01-01…")
    std::optional<QDateTime> finishedAt; // none while it never stopped
    // "Config"
    QStringList command;    // "Cmd"
    QStringList entrypoint; // "Entrypoint"
    QList<Variable> environment;
    QMap<QString, QString> labels;
    QString imageName; // "Config.Image", as it was asked for
    QString imageID;   // "Image"
    // "HostConfig"
    qint64 nanoCpus = 0;    // 0: no CPU limit
    qint64 memoryLimit = 0; // bytes; 0: no limit
    QString restartPolicy;
    QList<PortBinding> ports;
    QList<Mount> mounts;
    QList<Network> networks;

    bool operator==(const ContainerDetails&) const = default;

    // The distinct published host ports, ascending.
    QList<int> publishedPorts() const;

    // Throws DecodingError.
    static ContainerDetails fromJson(const QByteArray& json);
    // An engine's time stamp ("2027-01-04T13:14:12.634119911Z"); none for the zero time Go writes for
    // "never" and for text that is not a time.
    static std::optional<QDateTime> parseTime(const QString& text);
};

} // namespace tovra::engine
