#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace tovra::engine {

// One element of "/volumes" ("Volumes", which Podman and Docker both wrap in an object).
struct DockerVolume {
    QString name;                     // "Name", required
    QString driver;                   // "Driver"
    QString scope;                    // "Scope": "local" on both engines here
    QString mountpoint;               // "Mountpoint"
    std::optional<QDateTime> created; // "CreatedAt"
    QMap<QString, QString> labels;    // "Labels": null on Docker, {} on Podman when there are none

    bool operator==(const DockerVolume&) const = default;

    // A volume a container made for itself (an image's VOLUME, `-v /path`): Docker 23 and later label
    // it; Docker 20.10 and Podman name it with 64 hex digits and nothing else.
    bool isAnonymous() const;

    // The body of "/volumes". Throws DecodingError.
    static QList<DockerVolume> listFromJson(const QByteArray& json);
};

// What "/system/df" says of volumes: the bytes each holds. The engine walks every volume for it,
// which takes long on a large engine, so it is asked for apart from the list.
struct VolumeSizes {
    QMap<QString, qint64> bytes; // by name; a volume the engine did not measure (-1) is absent

    bool operator==(const VolumeSizes&) const = default;
    std::optional<qint64> of(const QString& name) const;

    // Throws DecodingError.
    static VolumeSizes fromJson(const QByteArray& json);
};

} // namespace tovra::engine
