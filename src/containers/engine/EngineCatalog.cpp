/*
 * Collects the engines this machine names into one menu list and converts endpoints to and from
 * the text they are remembered by. list walks three sources in order: the DOCKER_HOST value, the
 * Docker CLI's context files, then a fixed table of socket paths. The order matters, since an
 * endpoint found twice keeps its first name. Local sockets are listed only if places.isSocket
 * accepts them; remote endpoints are listed without being contacted.
 */
#include "EngineCatalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>

namespace tovra::engine::EngineCatalog {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr auto unixScheme = "unix://"_L1;
// Context files are a few hundred bytes; a huge one is not one of them.
constexpr qint64 maxMetaSize = 1 << 20;
// A machine with more contexts than this is not one a menu can show anyway.
constexpr int maxContexts = 64;

// stat follows symbolic links, so a link to a socket counts as one; a path that cannot be examined
// does not.
bool statIsSocket(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The path with its links resolved; as given when it cannot be (a socket only the test's stand-in sees).
QString resolved(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

std::optional<EngineEndpoint> fromHost(const QString& host) {
    if (host.startsWith(unixScheme)) {
        const QString path = host.sliced(unixScheme.size());
        if (path.isEmpty()) return std::nullopt;
        return EngineEndpoint::unixSocket(path);
    }
    return EngineEndpoint::fromSshUrl(host);
}

} // namespace

// Both forms carry a scheme that fromHost recognises, which is what lets fromKey read them back; a
// bare path would not survive the round trip.
QString key(const EngineEndpoint& endpoint) {
    return endpoint.isRemote() ? endpoint.dockerHost() : unixScheme + endpoint.socketPath;
}

std::optional<EngineEndpoint> fromKey(const QString& text) {
    return fromHost(text);
}

QList<EngineChoice> list(const Places& places) {
    QList<EngineChoice> choices;
    // Compares endpoints exactly, without resolving links. Paths that differ in spelling but lead
    // to one socket are caught in the loop over well-known sockets.
    const auto add = [&](const QString& name, const EngineEndpoint& endpoint) {
        for (const EngineChoice& choice : std::as_const(choices))
            if (choice.endpoint == endpoint) return;
        choices.append({name, endpoint});
    };

    if (const auto endpoint = fromHost(places.dockerHost)) {
        if (endpoint->isRemote() || places.isSocket(endpoint->socketPath)) add(u"DOCKER_HOST"_s, *endpoint);
    }

    const QDir meta(places.home + u"/.docker/contexts/meta"_s);
    // Sorting by folder name keeps the menu order stable and decides which folders fall within
    // maxContexts. Skipped folders count towards that limit too.
    const QStringList folders = meta.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (qsizetype i = 0; i < folders.size() && i < maxContexts; ++i) {
        QFile file(meta.filePath(folders[i] + u"/meta.json"_s));
        if (!file.open(QIODevice::ReadOnly)) continue;
        // Asking for one byte over the limit shows that a file is too large without reading the
        // rest of it.
        const QByteArray content = file.read(maxMetaSize + 1);
        if (content.size() > maxMetaSize) continue;
        // Malformed JSON gives an empty object here, so the name stays empty and the context is
        // skipped below.
        const QJsonObject object = QJsonDocument::fromJson(content).object();
        const QString name = object.value("Name"_L1).toString();
        const QString host =
            object.value("Endpoints"_L1).toObject().value("docker"_L1).toObject().value("Host"_L1).toString();
        const auto endpoint = fromHost(host);
        if (name.isEmpty() || !endpoint) continue;
        if (!endpoint->isRemote() && !places.isSocket(endpoint->socketPath)) continue;
        add(u"Docker context "_s + name, *endpoint);
    }

    const QString home = places.home;
    const QString runtime = places.runtimeDir;
    QList<std::pair<QString, QString>> sockets{
        {u"Docker"_s, u"/var/run/docker.sock"_s},
        {u"Docker"_s, u"/run/docker.sock"_s},
    };
    // With an empty runtime directory these paths would wrongly begin at the file system's root.
    if (!runtime.isEmpty()) {
        sockets.append({u"Docker (rootless)"_s, runtime + u"/docker.sock"_s});
        sockets.append({u"Podman (rootless)"_s, runtime + u"/podman/podman.sock"_s});
    }
    sockets << std::pair{u"Podman"_s, u"/run/podman/podman.sock"_s}
            << std::pair{u"Docker Desktop"_s, home + u"/.docker/desktop/docker.sock"_s}
            << std::pair{u"Docker Desktop"_s, home + u"/.docker/run/docker.sock"_s}
            << std::pair{u"Podman machine"_s, home + u"/.local/share/containers/podman/machine/podman.sock"_s}
            << std::pair{u"Colima"_s, home + u"/.colima/default/docker.sock"_s}
            << std::pair{u"Rancher Desktop"_s, home + u"/.rd/docker.sock"_s}
            << std::pair{u"OrbStack"_s, home + u"/.orbstack/run/docker.sock"_s};
    for (const auto& [name, path] : sockets) {
        if (!places.isSocket(path)) continue;
        // /run/docker.sock and /var/run/docker.sock are one socket where /var/run links to /run.
        const QString canonical = resolved(path);
        // Compares resolved paths, including those from DOCKER_HOST and the contexts, but the
        // entry added keeps the path as written in the table.
        bool seen = false;
        for (const EngineChoice& choice : std::as_const(choices))
            if (!choice.endpoint.isRemote() && resolved(choice.endpoint.socketPath) == canonical) seen = true;
        if (!seen) add(name, EngineEndpoint::unixSocket(path));
    }
    return choices;
}

QList<EngineChoice> list() {
    return list({qEnvironmentVariable("DOCKER_HOST"), QDir::homePath(),
                 qEnvironmentVariable("XDG_RUNTIME_DIR"), statIsSocket});
}

} // namespace tovra::engine::EngineCatalog
