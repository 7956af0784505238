#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovra::engine {

// One element of "/images/json".
struct DockerImage {
    QString id;                             // "Id", required: "sha256:" + 64 hex digits
    std::optional<QStringList> repoTags;    // "RepoTags"
    std::optional<QStringList> repoDigests; // "RepoDigests"
    qint64 size = 0;                        // "Size", bytes
    qint64 created = 0;                     // "Created", seconds since the epoch

    bool operator==(const DockerImage&) const = default;

    // repoTags without the "<none>:<none>" placeholder.
    QStringList tags() const;
    // First tag, else "repo (untagged)" from the first digest, else "<none>".
    QString displayName() const;
    // The id as people recognise it: without its digest prefix, cut to 12 characters.
    QString shortID() const { return shortID(id); }
    static QString shortID(const QString& imageID);

    // Throws DecodingError.
    static DockerImage fromJson(const QJsonValue& json);
    // A top-level JSON array of images; one bad element fails the whole list. Throws DecodingError.
    static QList<DockerImage> listFromJson(const QByteArray& json);
};

} // namespace tovra::engine
