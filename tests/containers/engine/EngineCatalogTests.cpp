// Every engine a machine names, as the Engine menu lists it: from DOCKER_HOST, the CLI's contexts and
// the well-known sockets, each endpoint once.
#include "TempDir.h"
#include "containers/engine/EngineCatalog.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::engine;
using tovra::test::TempDir;

namespace {

// The two-argument arg() fills %1 and %2 in a single pass, so a name that itself contains "%2" is
// not filled again. Nothing is JSON-escaped: a quote or backslash in either argument would break
// the document.
QByteArray meta(const QString& name, const QString& host) {
    return QStringLiteral(
               R"({"Name":"%1","Metadata":{},"Endpoints":{"docker":{"Host":"%2","SkipTLSVerify":false}}})")
        .arg(name, host)
        .toUtf8();
}

// One "name = key" line per choice, in list order, so a single text comparison covers order, label
// and endpoint together.
QStringList lines(const QList<EngineChoice>& choices) {
    QStringList result;
    for (const EngineChoice& choice : choices)
        result << choice.name + " = " + EngineCatalog::key(choice.endpoint);
    return result;
}

} // namespace

TEST(EngineCatalog, ListsEveryNamedEngineOnce) {
    TempDir home;
    // Context folders are named by a digest; only their meta.json matters here.
    home.write(".docker/contexts/meta/aaa/meta.json", meta("build-box", "ssh://me@build.example:2222"));
    home.write(".docker/contexts/meta/bbb/meta.json",
               meta("local-podman", "unix:///run/user/1000/podman/podman.sock"));
    // Its socket is not in the set below, so this context must be missing from the result.
    home.write(".docker/contexts/meta/ccc/meta.json", meta("gone", "unix:///nowhere/docker.sock"));
    home.write(".docker/contexts/meta/ddd/meta.json", meta("tcp", "tcp://10.0.0.1:2375"));
    // One unreadable meta.json must not cost the contexts beside it.
    home.write(".docker/contexts/meta/eee/meta.json", "not json");
    // ssh would read a host that begins with a dash as an option, so no entry may come of it.
    home.write(".docker/contexts/meta/fff/meta.json", meta("options", "ssh://-oProxyCommand=x"));

    // Takes the place of the file system: a socket exists only if it is named here, whatever the
    // machine running the test has.
    const QSet<QString> sockets{"/var/run/docker.sock", "/run/user/1000/podman/podman.sock",
                                "/run/podman/podman.sock", "/run/user/1000/docker.sock"};
    // /run/podman/podman.sock is both the DOCKER_HOST and a well-known socket, and the user's
    // podman socket is also a context. Each must appear only under the first source that names it.
    EngineCatalog::Places places{"unix:///run/podman/podman.sock", home.path(), "/run/user/1000",
                                 [&](const QString& path) { return sockets.contains(path); }};
    EXPECT_EQ(lines(EngineCatalog::list(places)).join('\n').toStdString(),
              (QStringList{
                   "DOCKER_HOST = unix:///run/podman/podman.sock",
                   "Docker context build-box = ssh://me@build.example:2222",
                   "Docker context local-podman = unix:///run/user/1000/podman/podman.sock",
                   "Docker = unix:///var/run/docker.sock",
                   "Docker (rootless) = unix:///run/user/1000/docker.sock",
               })
                  .join('\n')
                  .toStdString());

    // An ssh:// DOCKER_HOST is listed as it stands; a unix:// one whose socket is gone is not.
    places.dockerHost = "ssh://root@127.0.0.1:2200";
    EXPECT_EQ(lines(EngineCatalog::list(places)).first(), "DOCKER_HOST = ssh://root@127.0.0.1:2200");
    places.dockerHost = "unix:///nowhere.sock";
    places.home = "/nonexistent-home";
    places.runtimeDir.clear();
    // With DOCKER_HOST no longer claiming it, the system podman socket comes back under its own
    // name.
    EXPECT_EQ(lines(EngineCatalog::list(places)), (QStringList{"Docker = unix:///var/run/docker.sock",
                                                               "Podman = unix:///run/podman/podman.sock"}));
}

TEST(EngineCatalog, KeysRoundTrip) {
    for (const QString& key :
         {QString("unix:///run/podman/podman.sock"), QString("ssh://me@box:2222"), QString("ssh://box")}) {
        const auto endpoint = EngineCatalog::fromKey(key);
        ASSERT_TRUE(endpoint) << key.toStdString();
        EXPECT_EQ(EngineCatalog::key(*endpoint), key);
    }
    // No text, no socket path, an unsupported scheme and a host that looks like an option all give
    // no endpoint.
    for (const QString& key :
         {QString(), QString("unix://"), QString("tcp://1.2.3.4:2375"), QString("ssh://-oX")})
        EXPECT_FALSE(EngineCatalog::fromKey(key)) << key.toStdString();
}
