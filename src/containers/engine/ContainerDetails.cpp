/*
 * Decodes one container's inspect answer into a ContainerDetails record. fromJson walks the
 * document section by section, and the small helpers turn a missing section, list or time into an
 * empty value, so the record's defaults stand wherever the engine says nothing. A member of the
 * wrong shape that is checked here ends the whole decoding instead of leaving a partial record.
 * publishedPorts works afterwards on the decoded port bindings alone.
 */
#include "ContainerDetails.h"

#include "JsonFields.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <algorithm>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

// An optional object member; an empty object when missing or null.
QJsonObject section(const QJsonObject& object, QLatin1StringView key) {
    if (!json::has(object, key)) return {};
    return json::object(object.value(key), u'"' + QString(key) + u'"');
}

// A missing list and an empty one read the same to the caller.
QStringList strings(const QJsonObject& object, QLatin1StringView key) {
    return json::optionalStringList(object, key).value_or(QStringList());
}

// One label whose value is not text, null included, fails the decoding; it is not skipped.
QMap<QString, QString> textMap(const QJsonObject& object, QLatin1StringView key) {
    QMap<QString, QString> map;
    const QJsonObject items = section(object, key);
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (!it.value().isString()) json::fail(u"label \""_s + it.key() + u"\" is not text"_s);
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

// The result is none both when the member is missing and when parseTime rejects its text, so
// callers can't tell the two apart.
std::optional<QDateTime> time(const QJsonObject& object, QLatin1StringView key) {
    const auto text = json::optionalString(object, key);
    return text ? ContainerDetails::parseTime(*text) : std::nullopt;
}

} // namespace

std::optional<QDateTime> ContainerDetails::parseTime(const QString& text) {
    // Qt reads at most milliseconds: the engines' nanoseconds are cut to three digits first.
    static const QRegularExpression fraction(u"\\.(\\d{1,3})\\d*"_s);
    QString trimmed = text;
    // Digits are cut, not rounded: ".634119911Z" becomes ".634Z" and ".9999Z" becomes ".999Z". The
    // zone suffix after the digits stays for the parser.
    trimmed.replace(fraction, u".\\1"_s);
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    // Go's zero time parses as a valid date in year 1, so validity alone would let it through.
    if (!parsed.isValid() || parsed.date().year() <= 1) return std::nullopt;
    // Stamps with an offset and stamps in "Z" end up in the same zone: 15:14:12+02:00 becomes
    // 13:14:12 UTC.
    return parsed.toUTC();
}

QList<int> ContainerDetails::publishedPorts() const {
    QList<int> result;
    for (const PortBinding& port : ports)
        if (port.hostPort && !result.contains(*port.hostPort)) result.append(*port.hostPort);
    std::sort(result.begin(), result.end());
    return result;
}

ContainerDetails ContainerDetails::fromJson(const QByteArray& json) {
    const QJsonObject root = json::document(json);
    ContainerDetails details;
    details.id = json::string(root, "Id"_L1);
    details.name = json::optionalString(root, "Name"_L1).value_or(QString());
    while (details.name.startsWith(u'/'))
        details.name.remove(0, 1);
    // A missing or unreadable creation time becomes an invalid QDateTime, as `created` is not
    // optional; callers have to check isValid().
    details.created = time(root, "Created"_L1).value_or(QDateTime());
    details.restartCount = json::optionalInt32(root, "RestartCount"_L1).value_or(0);
    details.imageID = json::optionalString(root, "Image"_L1).value_or(QString());

    // A missing section is an empty object, so the reads below need no check of their own and fall
    // back to their defaults.
    const QJsonObject state = section(root, "State"_L1);
    details.state = json::optionalString(state, "Status"_L1).value_or(QString());
    details.exitCode = json::optionalInt32(state, "ExitCode"_L1).value_or(0);
    details.error = json::optionalString(state, "Error"_L1).value_or(QString());
    details.startedAt = time(state, "StartedAt"_L1);
    details.finishedAt = time(state, "FinishedAt"_L1);
    // Podman answers an empty status for a container without a health check; Docker leaves it out.
    const QJsonObject health = section(state, "Health"_L1);
    if (const auto status = json::optionalString(health, "Status"_L1); status && !status->isEmpty())
        details.health = *status;

    const QJsonObject config = section(root, "Config"_L1);
    details.command = strings(config, "Cmd"_L1);
    details.entrypoint = strings(config, "Entrypoint"_L1);
    details.imageName = json::optionalString(config, "Image"_L1).value_or(QString());
    details.labels = textMap(config, "Labels"_L1);
    for (const QString& entry : strings(config, "Env"_L1)) {
        // Only the first "=" separates, because a value may hold more: "OPTS=a=b" gives "OPTS" and
        // "a=b". An entry without "=" becomes a name with an empty value.
        const qsizetype equals = entry.indexOf(u'=');
        details.environment.append(equals < 0 ? Variable{entry, QString()}
                                              : Variable{entry.left(equals), entry.mid(equals + 1)});
    }

    const QJsonObject host = section(root, "HostConfig"_L1);
    details.nanoCpus = json::optionalInteger(host, "NanoCpus"_L1).value_or(0);
    // Podman states a CPU limit given as a quota as NanoCpus too; Docker keeps a quota apart.
    if (details.nanoCpus == 0) {
        const qint64 quota = json::optionalInteger(host, "CpuQuota"_L1).value_or(0);
        const qint64 period = json::optionalInteger(host, "CpuPeriod"_L1).value_or(0);
        // The quota is the CPU time allowed in each period: 50000 out of 100000 gives 500,000,000,
        // half a CPU. Requiring both to be positive avoids a division by zero and leaves a
        // negative quota at 0, no limit.
        if (quota > 0 && period > 0) details.nanoCpus = quota * 1'000'000'000 / period;
    }
    details.memoryLimit = json::optionalInteger(host, "Memory"_L1).value_or(0);
    details.restartPolicy =
        json::optionalString(section(host, "RestartPolicy"_L1), "Name"_L1).value_or(QString());

    const QJsonObject network = section(root, "NetworkSettings"_L1);
    const QJsonObject ports = section(network, "Ports"_L1);
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        // Null marks a port that is exposed but not published; it keeps one entry without a host
        // port. An empty array, by contrast, adds no entry.
        if (it.value().isNull()) {
            details.ports.append(PortBinding{it.key(), QString(), std::nullopt});
            continue;
        }
        if (!it.value().isArray()) json::fail(u"port \""_s + it.key() + u"\" has the wrong type"_s);
        // A container port may have several bindings, and each becomes its own entry under the
        // same key.
        for (const QJsonValue& binding : it.value().toArray()) {
            const QJsonObject object = json::object(binding, u"a port binding"_s);
            PortBinding port{it.key(), json::optionalString(object, "HostIp"_L1).value_or(QString()),
                             std::nullopt};
            bool ok = false;
            // The engine sends the host port as text. Missing, empty or non-numeric text and "0"
            // all leave hostPort unset, but the binding is still listed with its host address.
            const int number = json::optionalString(object, "HostPort"_L1).value_or(QString()).toInt(&ok);
            if (ok && number > 0) port.hostPort = number;
            details.ports.append(port);
        }
    }
    const QJsonObject networks = section(network, "Networks"_L1);
    for (auto it = networks.begin(); it != networks.end(); ++it) {
        const QJsonObject object = json::object(it.value(), u"a network"_s);
        details.networks.append(Network{it.key(),
                                        json::optionalString(object, "IPAddress"_L1).value_or(QString()),
                                        json::optionalInt32(object, "IPPrefixLen"_L1).value_or(0),
                                        json::optionalString(object, "Gateway"_L1).value_or(QString()),
                                        json::optionalString(object, "MacAddress"_L1).value_or(QString())});
    }

    // Read by hand, as "Mounts" is an array and section() accepts only objects.
    if (json::has(root, "Mounts"_L1)) {
        const QJsonValue mounts = root.value("Mounts"_L1);
        if (!mounts.isArray()) json::fail(u"member \"Mounts\" has the wrong type"_s);
        for (const QJsonValue& item : mounts.toArray()) {
            const QJsonObject object = json::object(item, u"a mount"_s);
            // The type is checked here so that a wrong one fails. Only an explicit false makes the
            // mount read-only; a missing or null "RW" counts as writable.
            const QJsonValue rw = object.value("RW"_L1);
            if (!rw.isUndefined() && !rw.isNull() && !rw.isBool())
                json::fail(u"member \"RW\" has the wrong type"_s);
            details.mounts.append(Mount{json::optionalString(object, "Type"_L1).value_or(QString()),
                                        json::optionalString(object, "Name"_L1).value_or(QString()),
                                        json::optionalString(object, "Source"_L1).value_or(QString()),
                                        json::optionalString(object, "Destination"_L1).value_or(QString()),
                                        rw.isBool() && !rw.toBool()});
        }
        // The engines list mounts in different orders; by destination both read the same.
        std::sort(details.mounts.begin(), details.mounts.end(),
                  [](const Mount& a, const Mount& b) { return a.destination < b.destination; });
    }
    return details;
}

} // namespace tovra::engine
