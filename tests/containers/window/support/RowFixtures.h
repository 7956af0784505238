/*
 * Builds container and image records in memory, without an engine, for tests that need something
 * to display. `composed` starts from `container` and adds labels, so both share the same defaults.
 */
#pragma once

#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// Small engine records for the view tests: only the fields a case is about need to be given.
namespace tovra::test {

// The id is derived from the name, so records with different names also differ in id: "web" gets
// "web-id".
inline engine::DockerContainer container(const QString& name,
                                         const QString& state = QStringLiteral("running"),
                                         const QString& status = QStringLiteral("Up 5 minutes")) {
    engine::DockerContainer c;
    c.id = name + QStringLiteral("-id");
    // The Docker API reports container names with a leading slash, so the record carries one too.
    c.names = {u'/' + name};
    c.image = QStringLiteral("busybox:latest");
    c.imageID = QStringLiteral("sha256:busybox");
    c.state = state;
    c.status = status;
    return c;
}

inline engine::DockerContainer composed(const QString& project, const QString& service, const QString& name,
                                        const QString& state = QStringLiteral("running")) {
    engine::DockerContainer c = container(name, state);
    // These two labels are how Docker Compose marks the project and service a container belongs
    // to.
    c.labels = QMap<QString, QString>{{QStringLiteral("com.docker.compose.project"), project},
                                      {QStringLiteral("com.docker.compose.service"), service}};
    return c;
}

inline engine::DockerImage image(const QString& id, const QStringList& tags, qint64 created = 0,
                                 qint64 size = 1000) {
    engine::DockerImage i;
    i.id = id;
    i.repoTags = tags;
    i.created = created;
    i.size = size;
    return i;
}

} // namespace tovra::test
