#pragma once

#include "EngineEndpoint.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace tovra::engine {

// One engine this machine names, as the Engine menu lists it.
struct EngineChoice {
    // What the menu says: "Podman (rootless)", "Docker", "Docker context build-box", "DOCKER_HOST".
    QString name;
    EngineEndpoint endpoint;

    bool operator==(const EngineChoice&) const = default;
};

// Every engine the machine names: DOCKER_HOST, each of the Docker CLI's contexts (local sockets and
// ssh:// endpoints), and the well-known sockets of Docker and Podman, rootful and rootless, that exist.
// Reads only small files and stats paths, so it can run as a menu opens.
namespace EngineCatalog {

// Where to look; list() fills it from the environment, tests from a folder of their own.
struct Places {
    QString dockerHost;
    QString home;
    QString runtimeDir;
    // Whether a path is a Unix socket.
    std::function<bool(const QString&)> isSocket;
};

QList<EngineChoice> list();
// Each endpoint once, under the name of the first place that named it, in the order above.
QList<EngineChoice> list(const Places& places);

// The text an endpoint is remembered by ("unix:///run/podman/podman.sock", "ssh://me@box:22"), and
// back; none for text that names no endpoint we can reach.
QString key(const EngineEndpoint& endpoint);
std::optional<EngineEndpoint> fromKey(const QString& key);

} // namespace EngineCatalog

} // namespace tovra::engine
