/*
 * Decodes the engine's volume list and, from a separate answer, the bytes each volume holds. Both
 * decoders walk a "Volumes" array through the strict json readers, so one malformed element throws
 * and no partial result is returned. The two results are joined by volume name, through
 * VolumeSizes::of.
 */
#include "DockerVolume.h"

#include "ContainerDetails.h"
#include "JsonFields.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

// An optional array member; empty when missing or null (Docker's "Warnings": null, Podman's []).
QJsonArray items(const QJsonObject& object, QLatin1StringView key) {
    if (!json::has(object, key)) return {};
    const QJsonValue value = object.value(key);
    // fail does not return, so the conversion below only sees an array.
    if (!value.isArray()) json::fail(u"member \""_s + key + u"\" has the wrong type"_s);
    return value.toArray();
}

} // namespace

bool DockerVolume::isAnonymous() const {
    static const QRegularExpression generated(u"^[0-9a-f]{64}$"_s);
    // The label counts by its presence, whatever its value. The name pattern is tried only on a
    // volume without labels, so a labelled volume with a 64-digit name is not taken for anonymous.
    return labels.contains(u"com.docker.volume.anonymous"_s) ||
           (labels.isEmpty() && generated.match(name).hasMatch());
}

QList<DockerVolume> DockerVolume::listFromJson(const QByteArray& json) {
    QList<DockerVolume> volumes;
    for (const QJsonValue& item : items(json::document(json), "Volumes"_L1)) {
        const QJsonObject object = json::object(item, u"a volume"_s);
        DockerVolume volume;
        volume.name = json::string(object, "Name"_L1);
        volume.driver = json::optionalString(object, "Driver"_L1).value_or(QString());
        volume.scope = json::optionalString(object, "Scope"_L1).value_or(QString());
        volume.mountpoint = json::optionalString(object, "Mountpoint"_L1).value_or(QString());
        if (const auto created = json::optionalString(object, "CreatedAt"_L1))
            volume.created = ContainerDetails::parseTime(*created);
        // Null and missing labels leave the map empty, which is the state isAnonymous tests for.
        if (json::has(object, "Labels"_L1)) {
            const QJsonObject labels = json::object(object.value("Labels"_L1), u"\"Labels\""_s);
            for (auto it = labels.begin(); it != labels.end(); ++it) {
                if (!it.value().isString()) json::fail(u"label \""_s + it.key() + u"\" is not text"_s);
                volume.labels.insert(it.key(), it.value().toString());
            }
        }
        volumes.append(volume);
    }
    return volumes;
}

// None means not measured or not listed, which differs from a measured size of 0.
std::optional<qint64> VolumeSizes::of(const QString& name) const {
    const auto found = bytes.constFind(name);
    return found == bytes.cend() ? std::nullopt : std::optional<qint64>(*found);
}

VolumeSizes VolumeSizes::fromJson(const QByteArray& json) {
    VolumeSizes sizes;
    for (const QJsonValue& item : items(json::document(json), "Volumes"_L1)) {
        const QJsonObject object = json::object(item, u"a volume"_s);
        // Read before the usage check, so an element without a name throws even when it carries no
        // usage data.
        const QString name = json::string(object, "Name"_L1);
        if (!json::has(object, "UsageData"_L1)) continue;
        const QJsonObject usage = json::object(object.value("UsageData"_L1), u"\"UsageData\""_s);
        const auto size = json::optionalInteger(usage, "Size"_L1);
        // -1: the engine did not measure this volume (Docker, for a driver that cannot tell).
        if (size && *size >= 0) sizes.bytes.insert(name, *size);
    }
    return sizes;
}

} // namespace tovra::engine
