// Finding the engine's socket and the docker program, with a scratch home folder.
#include "TempDir.h"
#include "containers/engine/DockerClient.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tovra::engine;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

// A listening Unix socket at `path` for as long as the object lives.
class SocketFile {
public:
    explicit SocketFile(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::memcpy(address.sun_path, bytes.constData(), size_t(std::min<qsizetype>(bytes.size(), 100)));
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SocketFile() { ::close(m_fd); }
    bool ok() const { return m_ok; }

private:
    int m_fd;
    bool m_ok = false;
};

// A home folder with nothing in it, and no DOCKER_HOST or runtime folder from the machine running the tests.
struct ScratchHome {
    TempDir home;
    ScopedEnv homeVariable{"HOME", home.path().toUtf8()};
    ScopedEnv dockerHost{"DOCKER_HOST", ""};
    ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", ""};

    void setCurrentContext(const QByteArray& configJson) { home.write(".docker/config.json", configJson); }
    void writeContextMeta(const QString& hexName, const QByteArray& metaJson) {
        home.write(".docker/contexts/meta/" + hexName + "/meta.json", metaJson);
    }
};

const QString colimaDigest =
    "f24fd3749c1368328e2b149bec149cb6795619f244c5b584e844961215dadd16"; // SHA-256 of "colima"

} // namespace

TEST(Discovery, CandidateOrder) {
    ScratchHome scratch;
    const QString h = scratch.home.path();
    ScopedEnv host("DOCKER_HOST", "unix:///custom/engine.sock");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    scratch.setCurrentContext(R"({"currentContext":"colima"})");
    scratch.writeContextMeta(colimaDigest, R"({"Endpoints":{"docker":{"Host":"unix:///ctx/docker.sock"}}})");
    const QStringList expected = {
        "/custom/engine.sock",
        "/ctx/docker.sock",
        h + "/.docker/run/docker.sock",
        "/var/run/docker.sock",
        h + "/.orbstack/run/docker.sock",
        h + "/.colima/default/docker.sock",
        h + "/.colima/docker.sock",
        h + "/.local/share/containers/podman/machine/podman.sock",
        h + "/.rd/docker.sock",
        "/run/user/1000/docker.sock",
        "/run/user/1000/podman/podman.sock",
        "/run/podman/podman.sock",
        h + "/.docker/desktop/docker.sock",
    };
    EXPECT_EQ(DockerClient::candidates(), expected);
}

TEST(Discovery, DockerHostOnlyInItsUnixForm) {
    ScratchHome scratch;
    const QString fixedFirst = scratch.home.path() + "/.docker/run/docker.sock";
    {
        ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:2375");
        EXPECT_EQ(DockerClient::candidates().first(), fixedFirst);
    }
    {
        ScopedEnv host("DOCKER_HOST", "unix://");
        EXPECT_EQ(DockerClient::candidates().first(), ""); // fails stat, skipped
    }
    {
        ScopedEnv host("DOCKER_HOST", "UNIX:///x.sock"); // the scheme is matched exactly
        EXPECT_EQ(DockerClient::candidates().first(), fixedFirst);
    }
    // Without a runtime folder its two places are left out rather than looked up under "/".
    EXPECT_FALSE(DockerClient::candidates().contains("/docker.sock"));
}

TEST(Discovery, ContextSocket) {
    struct Case {
        const char* name;
        std::optional<QByteArray> config;
        QString folder;
        std::optional<QByteArray> meta;
        std::optional<QString> expected;
    };
    const QByteArray unixMeta =
        R"({"Name":"colima","Endpoints":{"docker":{"Host":"unix:///Users/me/.colima/default/docker.sock","SkipTLSVerify":false}}})";
    const Case cases[] = {
        {"colima: the folder is the SHA-256 of the name", R"({"auths":{},"currentContext":"colima"})",
         colimaDigest, unixMeta, "/Users/me/.colima/default/docker.sock"},
        {"the folder of another name is not used", R"({"currentContext":"Colima"})", colimaDigest, unixMeta,
         std::nullopt},
        {"no config file", std::nullopt, colimaDigest, unixMeta, std::nullopt},
        {"the default context", R"({"currentContext":"default"})", colimaDigest, unixMeta, std::nullopt},
        {"no current context", R"({"auths":{}})", colimaDigest, unixMeta, std::nullopt},
        {"current context not text", R"({"currentContext":7})", colimaDigest, unixMeta, std::nullopt},
        {"config not an object", R"(["colima"])", colimaDigest, unixMeta, std::nullopt},
        {"config not JSON", "currentContext=colima", colimaDigest, unixMeta, std::nullopt},
        {"no meta file", R"({"currentContext":"colima"})", colimaDigest, std::nullopt, std::nullopt},
        {"ssh endpoint", R"({"currentContext":"colima"})", colimaDigest,
         R"({"Endpoints":{"docker":{"Host":"ssh://me@build-box"}}})", std::nullopt},
        {"tcp endpoint", R"({"currentContext":"colima"})", colimaDigest,
         R"({"Endpoints":{"docker":{"Host":"tcp://10.0.0.2:2376"}}})", std::nullopt},
        {"host not text", R"({"currentContext":"colima"})", colimaDigest,
         R"({"Endpoints":{"docker":{"Host":1}}})", std::nullopt},
        {"no docker endpoint", R"({"currentContext":"colima"})", colimaDigest,
         R"({"Endpoints":{"kubernetes":{"Host":"unix:///k.sock"}}})", std::nullopt},
        {"meta not JSON", R"({"currentContext":"colima"})", colimaDigest, "{", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome scratch;
        if (c.config) scratch.setCurrentContext(*c.config);
        if (c.meta) scratch.writeContextMeta(c.folder, *c.meta);
        EXPECT_EQ(DockerClient::contextSocket(), c.expected);
    }
}

TEST(Discovery, FirstSocketWins) {
    ScratchHome scratch;
    const QString regularFile = scratch.home.write("plain.sock", "not a socket");
    const QString folder = scratch.home.filePath("folder.sock");
    QDir().mkpath(folder);
    SocketFile engine(scratch.home.filePath("engines/real.sock"));
    ASSERT_TRUE(engine.ok());
    // DOCKER_HOST names a regular file, the context a folder, and the first fixed place links to
    // the socket: only the link counts.
    ScopedEnv host("DOCKER_HOST", "unix://" + regularFile.toUtf8());
    scratch.setCurrentContext(R"({"currentContext":"colima"})");
    scratch.writeContextMeta(colimaDigest,
                             R"({"Endpoints":{"docker":{"Host":"unix://)" + folder.toUtf8() + R"("}}})");
    const QString link = scratch.home.filePath(".docker/run/docker.sock");
    QDir().mkpath(QFileInfo(link).absolutePath());
    ASSERT_TRUE(QFile::link(scratch.home.filePath("engines/real.sock"), link));

    const auto client = DockerClient::discover();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->socketPath(), link);

    // A socket named by DOCKER_HOST comes before everything else.
    SocketFile preferred(scratch.home.filePath("preferred.sock"));
    ASSERT_TRUE(preferred.ok());
    ScopedEnv preferredHost("DOCKER_HOST", "unix://" + scratch.home.filePath("preferred.sock").toUtf8());
    EXPECT_EQ(DockerClient::discover()->socketPath(), scratch.home.filePath("preferred.sock"));
}

TEST(Discovery, NothingFound) {
    ScratchHome scratch;
    // The machine's own places (/var/run/docker.sock, /run/podman/podman.sock) may hold a real engine.
    for (const QString& path : DockerClient::candidates())
        if (QFileInfo(path).exists() && !path.startsWith(scratch.home.path()))
            GTEST_SKIP() << "this machine has an engine socket at " << path.toStdString();
    EXPECT_EQ(DockerClient::discover(), nullptr);
}

TEST(Discovery, CliPath) {
    ScratchHome scratch;
    const QString h = scratch.home.path();
    EXPECT_EQ(DockerClient::cliCandidates(),
              (QStringList{"/usr/local/bin/docker", "/opt/homebrew/bin/docker", h + "/.docker/bin/docker",
                           h + "/.orbstack/bin/docker",
                           "/Applications/Docker.app/Contents/Resources/bin/docker", "/usr/bin/docker"}));

    // In the home folder: a folder and a non-executable file are passed over for an executable.
    QDir().mkpath(h + "/.docker/bin/docker");
    const QString orbstack = scratch.home.write(".orbstack/bin/docker", "#!/bin/sh\n");
    std::optional<QString> system;
    for (const QString path : {"/usr/local/bin/docker", "/opt/homebrew/bin/docker"})
        if (QFileInfo(path).isFile() && QFileInfo(path).isExecutable() && !system) system = path;
    const QString fallback = QFileInfo("/usr/bin/docker").isExecutable() ? "/usr/bin/docker" : "docker";
    EXPECT_EQ(DockerClient::cliPath(), system.value_or(fallback)) << "a non-executable file is no program";
    QFile::setPermissions(orbstack, QFile::permissions(orbstack) | QFile::ExeOwner);
    EXPECT_EQ(DockerClient::cliPath(), system.value_or(orbstack));
}
