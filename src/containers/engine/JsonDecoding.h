#pragma once

#include "DockerContainer.h"
#include "DockerImage.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>

namespace tovra::engine {

// What DockerClient::get<T> can decode a response body into. Specialise for another record type
// by giving it a static `T decode(const QByteArray&)` that throws DecodingError.
template<class T> struct JsonDecoder;

template<> struct JsonDecoder<QList<DockerContainer>> {
    static QList<DockerContainer> decode(const QByteArray& json) {
        return DockerContainer::listFromJson(json);
    }
};
template<> struct JsonDecoder<QList<DockerImage>> {
    static QList<DockerImage> decode(const QByteArray& json) { return DockerImage::listFromJson(json); }
};
template<> struct JsonDecoder<DockerContainer> { static DockerContainer decode(const QByteArray& json); };
template<> struct JsonDecoder<DockerImage> { static DockerImage decode(const QByteArray& json); };
// Any well-formed JSON document, for endpoints without a record of their own (inspect, prune).
template<> struct JsonDecoder<QJsonDocument> { static QJsonDocument decode(const QByteArray& json); };

} // namespace tovra::engine
