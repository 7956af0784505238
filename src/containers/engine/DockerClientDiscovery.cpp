// Engine discovery: where the socket is and where the "docker" program is. Runs on the user-interface
// thread before every connection attempt, so it only stats paths and reads at most two small files.
#include "DockerClient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr auto unixScheme = "unix://"_L1;
// The CLI's config and context files are a few hundred bytes; anything far larger is not one of
// them, and reading it would stall the window.
constexpr qint64 maxJsonFileSize = 1 << 20;

QString home() {
    return QDir::homePath();
}

std::optional<QJsonObject> readJsonObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray content = file.read(maxJsonFileSize + 1);
    if (content.size() > maxJsonFileSize) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(content);
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

bool isSocket(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return S_ISSOCK(info.st_mode);
}

bool isExecutableFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    return ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(native.constData(), X_OK) == 0;
}

} // namespace

QStringList DockerClient::candidates() {
    const QString homePath = home();
    QStringList paths;
    const QString dockerHost = qEnvironmentVariable("DOCKER_HOST");
    if (dockerHost.startsWith(unixScheme)) paths.append(dockerHost.sliced(unixScheme.size()));
    if (const auto context = contextSocket()) paths.append(*context);
    paths << homePath + u"/.docker/run/docker.sock"_s                            // Docker Desktop (macOS)
          << u"/var/run/docker.sock"_s                                           // the system daemon
          << homePath + u"/.orbstack/run/docker.sock"_s                          // OrbStack
          << homePath + u"/.colima/default/docker.sock"_s                        // Colima
          << homePath + u"/.colima/docker.sock"_s                                // Colima, older releases
          << homePath + u"/.local/share/containers/podman/machine/podman.sock"_s // Podman machine
          << homePath + u"/.rd/docker.sock"_s;                                   // Rancher Desktop
    // Linux: rootless Docker and Podman live in the user's runtime folder, a root Podman service in /run.
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty()) {
        paths << runtimeDir + u"/docker.sock"_s << runtimeDir + u"/podman/podman.sock"_s;
    }
    paths << u"/run/podman/podman.sock"_s << homePath + u"/.docker/desktop/docker.sock"_s;
    return paths;
}

std::shared_ptr<DockerClient> DockerClient::discover() {
    for (const QString& path : candidates())
        if (isSocket(path)) return std::make_shared<DockerClient>(path);
    return nullptr;
}

std::optional<EngineEndpoint> DockerClient::discoverEndpoint() {
    // A named endpoint: a unix:// one counts only when it is a socket, an ssh:// one as it stands.
    const auto named = [](const QString& host) -> std::optional<EngineEndpoint> {
        if (host.startsWith(unixScheme)) {
            const QString path = host.sliced(unixScheme.size());
            if (isSocket(path)) return EngineEndpoint::unixSocket(path);
            return std::nullopt;
        }
        return EngineEndpoint::fromSshUrl(host);
    };
    if (const auto endpoint = named(qEnvironmentVariable("DOCKER_HOST"))) return endpoint;
    if (const auto host = contextHost())
        if (const auto endpoint = named(*host)) return endpoint;
    for (const QString& path : candidates())
        if (isSocket(path)) return EngineEndpoint::unixSocket(path);
    return std::nullopt;
}

std::optional<QString> DockerClient::contextSocket() {
    const auto host = contextHost();
    if (!host || !host->startsWith(unixScheme)) return std::nullopt;
    return host->sliced(unixScheme.size());
}

std::optional<QString> DockerClient::contextHost() {
    const QString dockerFolder = home() + u"/.docker"_s;
    const auto config = readJsonObject(dockerFolder + u"/config.json"_s);
    if (!config) return std::nullopt;
    const QJsonValue current = config->value("currentContext"_L1);
    if (!current.isString() || current.toString() == u"default"_s) return std::nullopt;

    // The CLI names each context's folder by the SHA-256 of the context name.
    const QByteArray digest =
        QCryptographicHash::hash(current.toString().toUtf8(), QCryptographicHash::Sha256).toHex();
    const auto meta =
        readJsonObject(dockerFolder + u"/contexts/meta/"_s + QString::fromLatin1(digest) + u"/meta.json"_s);
    if (!meta) return std::nullopt;
    const QJsonValue endpoints = meta->value("Endpoints"_L1);
    if (!endpoints.isObject()) return std::nullopt;
    const QJsonValue docker = endpoints.toObject().value("docker"_L1);
    if (!docker.isObject()) return std::nullopt;
    const QJsonValue host = docker.toObject().value("Host"_L1);
    if (!host.isString()) return std::nullopt;
    return host.toString();
}

QStringList DockerClient::cliCandidates() {
    const QString homePath = home();
    return {u"/usr/local/bin/docker"_s,
            u"/opt/homebrew/bin/docker"_s,
            homePath + u"/.docker/bin/docker"_s,
            homePath + u"/.orbstack/bin/docker"_s,
            u"/Applications/Docker.app/Contents/Resources/bin/docker"_s,
            u"/usr/bin/docker"_s};
}

QString DockerClient::cliPath() {
    for (const QString& path : cliCandidates())
        if (isExecutableFile(path)) return path;
    return u"docker"_s;
}

} // namespace tovra::engine
