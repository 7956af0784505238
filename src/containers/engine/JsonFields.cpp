#include "JsonFields.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>
#include <limits>

namespace tovra::engine::json {

namespace {

QString quoted(QLatin1StringView key) {
    return u'"' + QString(key) + u'"';
}

QJsonValue member(const QJsonObject& object, QLatin1StringView key) {
    return object.value(key);
}

[[noreturn]] void wrongType(QLatin1StringView key) {
    fail(QStringLiteral("member %1 has the wrong type").arg(quoted(key)));
}
[[noreturn]] void missing(QLatin1StringView key) {
    fail(QStringLiteral("member %1 is missing").arg(quoted(key)));
}

} // namespace

void fail(const QString& what) {
    throw DecodingError(QStringLiteral("Unexpected answer from Docker: ") + what);
}

QJsonObject object(const QJsonValue& value, const QString& what) {
    if (!value.isObject()) fail(what + QStringLiteral(" is not an object"));
    return value.toObject();
}

QJsonArray array(const QByteArray& document) {
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError)
        fail(QStringLiteral("not JSON (") + error.errorString() + u')');
    if (!parsed.isArray()) fail(QStringLiteral("expected a list"));
    return parsed.array();
}

bool has(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue value = member(object, key);
    return !value.isUndefined() && !value.isNull();
}

std::optional<qint64> exactInteger(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // Integers too large for a double are stored exactly by QJsonValue; toInteger reads them back.
    const qint64 i = value.toInteger(std::numeric_limits<qint64>::min());
    if (i == std::numeric_limits<qint64>::min() && d != -9223372036854775808.0) return std::nullopt;
    if (!std::isfinite(d) || double(i) != d) return std::nullopt;
    return i;
}

QString string(const QJsonObject& object, QLatin1StringView key) {
    if (!has(object, key)) missing(key);
    const auto value = optionalString(object, key);
    return *value;
}

std::optional<QString> optionalString(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isString()) wrongType(key);
    return value.toString();
}

qint64 integer(const QJsonObject& object, QLatin1StringView key) {
    if (!has(object, key)) missing(key);
    return *optionalInteger(object, key);
}

std::optional<qint64> optionalInteger(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    const auto number = exactInteger(value);
    if (!number) wrongType(key);
    return number;
}

int int32(const QJsonObject& object, QLatin1StringView key) {
    if (!has(object, key)) missing(key);
    return *optionalInt32(object, key);
}

std::optional<int> optionalInt32(const QJsonObject& object, QLatin1StringView key) {
    const auto number = optionalInteger(object, key);
    if (!number) return std::nullopt;
    if (*number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        wrongType(key);
    return int(*number);
}

std::optional<QStringList> optionalStringList(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isArray()) wrongType(key);
    QStringList result;
    const QJsonArray items = value.toArray();
    result.reserve(items.size());
    for (const QJsonValue& item : items) {
        if (!item.isString()) wrongType(key);
        result.append(item.toString());
    }
    return result;
}

} // namespace tovra::engine::json
