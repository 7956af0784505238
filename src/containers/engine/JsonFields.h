#pragma once

#include "DockerError.h"

#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QStringList>
#include <optional>

// Strict readers for the record decoders: a required member that is missing, null or of the wrong
// type, and an optional member of the wrong type, throw DecodingError naming the member.
namespace tovra::engine::json {

[[noreturn]] void fail(const QString& what);

QJsonObject object(const QJsonValue& value, const QString& what);
QJsonArray array(const QByteArray& document);
// A whole answer that must be one object (an inspect, a volume, the disk usage).
QJsonObject document(const QByteArray& text);

// The texts of a top-level array's elements, found without building a JSON tree (each one still has
// to be parsed). None when the text is not an array or its punctuation between elements is off; only
// the elements' strings and brackets are followed, so an element may still be malformed inside.
std::optional<QList<QByteArrayView>> arrayElements(QByteArrayView document);

// Present and not null.
bool has(const QJsonObject& object, QLatin1StringView key);

QString string(const QJsonObject& object, QLatin1StringView key);
std::optional<QString> optionalString(const QJsonObject& object, QLatin1StringView key);
// Integers must be whole numbers that fit the target type.
qint64 integer(const QJsonObject& object, QLatin1StringView key);
std::optional<qint64> optionalInteger(const QJsonObject& object, QLatin1StringView key);
int int32(const QJsonObject& object, QLatin1StringView key);
std::optional<int> optionalInt32(const QJsonObject& object, QLatin1StringView key);
std::optional<QStringList> optionalStringList(const QJsonObject& object, QLatin1StringView key);

// A whole-number JSON value as an integer, none for anything else (other types, fractions, overflow).
std::optional<qint64> exactInteger(const QJsonValue& value);

} // namespace tovra::engine::json
