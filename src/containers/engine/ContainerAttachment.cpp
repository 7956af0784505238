/*
 * Builds one record for each element of the engine's container array, in the order the array
 * gives. Only "Id" is read without a fallback; the other members may be missing and then leave
 * empty values. Names, mounts and networks are reduced to what a volume or network list needs to
 * tell who uses it.
 */
#include "ContainerAttachment.h"

#include "JsonFields.h"

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

QList<ContainerAttachment> ContainerAttachment::listFromJson(const QByteArray& json) {
    QList<ContainerAttachment> list;
    for (const QJsonValue& item : json::array(json)) {
        const QJsonObject object = json::object(item, u"a container"_s);
        ContainerAttachment container;
        container.id = json::string(object, "Id"_L1);
        const QStringList names = json::optionalStringList(object, "Names"_L1).value_or(QStringList());
        // Chosen before the slashes are stripped: a container without names shows the first 12
        // characters of its id.
        container.name = names.isEmpty() ? container.id.left(12) : names.first();
        while (container.name.startsWith(u'/'))
            container.name.remove(0, 1);
        container.state = json::optionalString(object, "State"_L1).value_or(QString());
        if (json::has(object, "Mounts"_L1)) {
            const QJsonValue mounts = object.value("Mounts"_L1);
            if (!mounts.isArray()) json::fail(u"member \"Mounts\" has the wrong type"_s);
            for (const QJsonValue& entry : mounts.toArray()) {
                const QJsonObject mount = json::object(entry, u"a mount"_s);
                // A mount without a "Type" is skipped too, since an empty optional never equals
                // "volume".
                if (json::optionalString(mount, "Type"_L1) != u"volume"_s) continue;
                const QString name = json::optionalString(mount, "Name"_L1).value_or(QString());
                // A volume mounted at two destinations is listed once, at its first position.
                if (!name.isEmpty() && !container.volumes.contains(name)) container.volumes.append(name);
            }
        }
        if (json::has(object, "NetworkSettings"_L1)) {
            const QJsonObject settings =
                json::object(object.value("NetworkSettings"_L1), u"\"NetworkSettings\""_s);
            if (json::has(settings, "Networks"_L1)) {
                const QJsonObject networks = json::object(settings.value("Networks"_L1), u"\"Networks\""_s);
                // QJsonObject iterates in key order, so the networks come out sorted by name
                // whatever order the engine wrote.
                for (auto it = networks.begin(); it != networks.end(); ++it) {
                    const QJsonObject network = json::object(it.value(), u"a network"_s);
                    container.networks.append(
                        {it.key(), json::optionalString(network, "NetworkID"_L1).value_or(QString()),
                         json::optionalString(network, "IPAddress"_L1).value_or(QString()),
                         json::optionalInt32(network, "IPPrefixLen"_L1).value_or(0)});
                }
            }
        }
        list.append(container);
    }
    return list;
}

} // namespace tovra::engine
