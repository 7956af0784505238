/*
 * Strict readers that turn JSON text and object members into Qt values, or throw DecodingError
 * through fail. Required readers check for presence first and then rely on their optional
 * counterparts, which return none for a missing or null member and throw on a wrong type. Integers
 * of both widths pass through exactInteger, so rounding and overflow are judged in one place.
 * arrayElements stands apart: it scans raw bytes and reports bad input by returning none.
 */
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

// A missing key gives an undefined value, distinct from a JSON null; the callers treat both as
// absent.
QJsonValue member(const QJsonObject& object, QLatin1StringView key) {
    return object.value(key);
}

// Being noreturn lets callers use the value right after their check without another branch.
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

QJsonObject document(const QByteArray& text) {
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        fail(QStringLiteral("not JSON (") + error.errorString() + u')');
    if (!parsed.isObject()) fail(QStringLiteral("expected an object"));
    return parsed.object();
}

// The views point into the caller's bytes, which must outlive them. For [1, {"a":[2,3]}] the
// result is 1 and {"a":[2,3]}, since the inner comma is met at depth 2.
std::optional<QList<QByteArrayView>> arrayElements(QByteArrayView document) {
    const qsizetype size = document.size();
    qsizetype at = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto skipSpace = [&] {
        while (at < size && isSpace(document[at]))
            ++at;
    };
    skipSpace();
    if (at == size || document[at] != '[') return std::nullopt;
    ++at;
    skipSpace();
    QList<QByteArrayView> elements;
    // Expects the position on the closing bracket; anything but white space after it makes the
    // whole text invalid.
    const auto closed = [&]() -> std::optional<QList<QByteArrayView>> {
        ++at;
        skipSpace();
        if (at != size) return std::nullopt;
        return elements;
    };
    // The empty array has to be settled here, because the loop rejects an empty element; that same
    // rule turns down [1,] and [,1].
    if (at < size && document[at] == ']') return closed();
    for (;;) {
        const qsizetype start = at;
        int depth = 0;
        // One element: up to the comma or bracket at its own level that ends it.
        for (; at < size; ++at) {
            const char c = document[at];
            if (c == '"') {
                // Brackets and commas inside a string must not count. The character after a
                // backslash is skipped so that an escaped quote does not end the string; that skip
                // can step past the end, hence the >= test that follows.
                for (++at; at < size && document[at] != '"'; ++at)
                    if (document[at] == '\\') ++at;
                if (at >= size) return std::nullopt;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // Both bracket kinds share one depth count, so a mismatched pair inside an element
                // is left for its later parse to find.
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (at >= size) return std::nullopt;
        // Trims the space before the separator, as in [1 , 2]; the space after a comma was skipped
        // before the element began.
        qsizetype end = at;
        while (end > start && isSpace(document[end - 1]))
            --end;
        if (end == start) return std::nullopt;
        elements.append(document.sliced(start, end - start));
        if (document[at] == ']') return closed();
        // Reached with a closing brace at the array's own level, as in [1}.
        if (document[at] != ',') return std::nullopt;
        ++at;
        skipSpace();
    }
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
    // The minimum doubles as the failure mark, so the double tells a genuine -2^63 from a value
    // such as 1.5 or 1e19 that toInteger could not convert.
    if (i == std::numeric_limits<qint64>::min() && d != -9223372036854775808.0) return std::nullopt;
    // The comparison is made in double, so 9007199254740993 passes: both sides round to
    // 9007199254740992, while the exact integer is returned.
    if (!std::isfinite(d) || double(i) != d) return std::nullopt;
    return i;
}

QString string(const QJsonObject& object, QLatin1StringView key) {
    // Checked first so that an absent member is reported as missing; after it the optional reader
    // either yields a value or throws, which makes the dereference valid.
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
    // 3000000000 fits 64 bits but not an int, and is refused as a wrong type instead of being
    // narrowed.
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
        // A null element is refused too, unlike a null member; an empty array gives an empty list,
        // not none.
        if (!item.isString()) wrongType(key);
        result.append(item.toString());
    }
    return result;
}

} // namespace tovra::engine::json
