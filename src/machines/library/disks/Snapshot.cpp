/*
 * Turns a snapshot's description into JSON and back, refusing text that is damaged or incomplete,
 * so that a listing can skip that entry.
 */
#include "Snapshot.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tovra::machines {

QByteArray Snapshot::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("name"), name);
    // In UTC the text ends in "Z"; a local time would carry no offset and be read back in whatever
    // zone the reader is in.
    object.insert(QStringLiteral("taken"), taken.toUTC().toString(Qt::ISODate));
    object.insert(QStringLiteral("instant"), instant);
    // A double is exact up to 2^53, and a 65536 GiB disk is 2^46 bytes.
    object.insert(QStringLiteral("bytes"), double(bytes));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<Snapshot> Snapshot::fromJSON(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Malformed text parses to a null document, which is no object either.
    if (!document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue taken = object.value(QStringLiteral("taken"));
    const QJsonValue instant = object.value(QStringLiteral("instant"));
    const QJsonValue bytes = object.value(QStringLiteral("bytes"));
    // A missing key yields an undefined value, which fails its type check here.
    if (!name.isString() || !taken.isString() || !instant.isBool() || !bytes.isDouble()) return std::nullopt;
    const QDateTime time = QDateTime::fromString(taken.toString(), Qt::ISODate);
    if (!time.isValid() || bytes.toDouble() < 0) return std::nullopt;
    Snapshot snapshot;
    snapshot.name = name.toString();
    snapshot.taken = time.toUTC();
    snapshot.instant = instant.toBool();
    snapshot.bytes = qint64(bytes.toDouble());
    return snapshot;
}

} // namespace tovra::machines
