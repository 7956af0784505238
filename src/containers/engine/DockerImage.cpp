/*
 * Decodes the engine's image list into DockerImage records and derives the short id and the
 * display name. listFromJson parses the whole text once and passes each element to fromJson; the
 * first failure ends the list, with the element's index added to its message. displayName relies
 * on tags to drop placeholders before it falls back to a digest.
 */
#include "DockerImage.h"

#include "JsonFields.h"

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

// The prefix goes before the cut: otherwise "sha256:" would take seven of the twelve characters
// and leave five digits.
QString DockerImage::shortID(const QString& imageID) {
    return QString(imageID).remove(u"sha256:"_s).left(12);
}

DockerImage DockerImage::fromJson(const QJsonValue& value) {
    const QJsonObject object = json::object(value, u"an image"_s);
    DockerImage image;
    image.id = json::string(object, "Id"_L1);
    image.repoTags = json::optionalStringList(object, "RepoTags"_L1);
    image.repoDigests = json::optionalStringList(object, "RepoDigests"_L1);
    image.size = json::optionalInteger(object, "Size"_L1).value_or(0);
    image.created = json::optionalInteger(object, "Created"_L1).value_or(0);
    return image;
}

QList<DockerImage> DockerImage::listFromJson(const QByteArray& json) {
    const QJsonArray items = json::array(json);
    QList<DockerImage> result;
    result.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        try {
            result.append(fromJson(items[i]));
        } catch (const DecodingError& error) {
            throw DecodingError(error.message() + u" (image "_s + QString::number(i) + u')');
        }
    }
    return result;
}

QStringList DockerImage::tags() const {
    QStringList result;
    if (!repoTags) return result;
    for (const QString& tag : *repoTags)
        if (tag != u"<none>:<none>"_s) result.append(tag);
    return result;
}

QString DockerImage::displayName() const {
    const QStringList named = tags();
    if (!named.isEmpty()) return named.first();
    if (repoDigests && !repoDigests->isEmpty()) {
        const QString& digest = repoDigests->first();
        const qsizetype at = digest.indexOf(u'@');
        if (at >= 0) return digest.left(at) + u" (untagged)"_s;
    }
    return u"<none>"_s;
}

} // namespace tovra::engine
