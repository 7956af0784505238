/*
 * Decodes the engine's JSON list of networks into DockerNetwork records and recognises the
 * predefined ones. listFromJson() walks the array and fills one record per element, with textMap()
 * reading the label and option maps. isPredefined() then depends on the name and options stored
 * there.
 */
#include "DockerNetwork.h"

#include "ContainerDetails.h"
#include "JsonFields.h"

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

// A key that json::has() does not find gives an empty map, so callers cannot tell it from an empty
// object.
QMap<QString, QString> textMap(const QJsonObject& object, QLatin1StringView key) {
    QMap<QString, QString> map;
    if (!json::has(object, key)) return map;
    const QJsonObject items = json::object(object.value(key), u'"' + QString(key) + u'"');
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (!it.value().isString()) json::fail(u"option \""_s + it.key() + u"\" is not text"_s);
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

} // namespace

bool DockerNetwork::isPredefined() const {
    static const QStringList names{u"bridge"_s, u"host"_s, u"none"_s, u"podman"_s};
    // A missing option reads as an empty string and so does not match; a bridge under another name
    // still counts when its option is exactly "true".
    return names.contains(name) || options.value(u"com.docker.network.bridge.default_bridge"_s) == u"true"_s;
}

QList<DockerNetwork> DockerNetwork::listFromJson(const QByteArray& json) {
    QList<DockerNetwork> networks;
    for (const QJsonValue& item : json::array(json)) {
        const QJsonObject object = json::object(item, u"a network"_s);
        DockerNetwork network;
        network.id = json::string(object, "Id"_L1);
        network.name = json::string(object, "Name"_L1);
        network.driver = json::optionalString(object, "Driver"_L1).value_or(QString());
        network.scope = json::optionalString(object, "Scope"_L1).value_or(QString());
        // Unlike a label of the wrong type, a missing or non-boolean "Internal" is tolerated and
        // reads as false.
        const QJsonValue internal = object.value("Internal"_L1);
        network.internal = internal.isBool() && internal.toBool();
        if (const auto created = json::optionalString(object, "Created"_L1))
            network.created = ContainerDetails::parseTime(*created);
        network.labels = textMap(object, "Labels"_L1);
        network.options = textMap(object, "Options"_L1);
        if (json::has(object, "IPAM"_L1)) {
            const QJsonObject ipam = json::object(object.value("IPAM"_L1), u"\"IPAM\""_s);
            if (json::has(ipam, "Config"_L1)) {
                const QJsonValue config = ipam.value("Config"_L1);
                if (!config.isArray()) json::fail(u"member \"Config\" has the wrong type"_s);
                for (const QJsonValue& entry : config.toArray()) {
                    const QJsonObject subnet = json::object(entry, u"a subnet"_s);
                    network.subnets.append({json::optionalString(subnet, "Subnet"_L1).value_or(QString()),
                                            json::optionalString(subnet, "Gateway"_L1).value_or(QString())});
                }
            }
        }
        networks.append(network);
    }
    return networks;
}

} // namespace tovra::engine
