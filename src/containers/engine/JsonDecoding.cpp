/*
 * Decodes a response body in two stages: the bytes are parsed into a document, then its top-level
 * value goes to the record's own fromJson. Text that is not JSON ends in json::fail before a
 * record is built.
 */
#include "JsonDecoding.h"

#include "JsonFields.h"

#include <QJsonParseError>

namespace tovra::engine {

namespace {

QJsonDocument parse(const QByteArray& json) {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        json::fail(QStringLiteral("not JSON (") + error.errorString() + u')');
    return document;
}

QJsonValue root(const QJsonDocument& document) {
    // An array stays an array here; object() on it would give an empty object and hide the wrong
    // shape.
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

} // namespace

DockerContainer JsonDecoder<DockerContainer>::decode(const QByteArray& json) {
    return DockerContainer::fromJson(root(parse(json)));
}

DockerImage JsonDecoder<DockerImage>::decode(const QByteArray& json) {
    return DockerImage::fromJson(root(parse(json)));
}

QJsonDocument JsonDecoder<QJsonDocument>::decode(const QByteArray& json) {
    return parse(json);
}

} // namespace tovra::engine
