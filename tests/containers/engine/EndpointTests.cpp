// Remote engine endpoints: ssh:// values from DOCKER_HOST and the CLI context, the runtime folder
// for the tunnel's local socket, and the parts of the tunnel that read SSH's output.
#include "TempDir.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/EngineEndpoint.h"
#include "containers/engine/RuntimeFolder.h"
#include "containers/engine/SSHTunnel.h"

#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tovra::engine;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

struct UrlCase {
    const char* text;
    bool accepted;
    const char* user;
    const char* host;
    int port;
    const char* display;
};

const UrlCase urlCases[] = {
    {"ssh://root@build.example.com", true, "root", "build.example.com", 0, "ssh://root@build.example.com"},
    {"ssh://build.example.com", true, "", "build.example.com", 0, "ssh://build.example.com"},
    {"ssh://me@127.0.0.1:2222", true, "me", "127.0.0.1", 2222, "ssh://me@127.0.0.1:2222"},
    {"ssh://me@127.0.0.1:2222/", true, "me", "127.0.0.1", 2222, "ssh://me@127.0.0.1:2222"},
    {"ssh://me@[::1]:22", true, "me", "::1", 22, "ssh://me@[::1]:22"},
    // What SSH would read as an option, and what the Docker CLI refuses too.
    {"ssh://-oProxyCommand=touch%20x", false, "", "", 0, ""},
    {"ssh://-oProxyCommand=x@host", false, "", "", 0, ""},
    {"ssh://me@host/var/run/docker.sock", false, "", "", 0, ""},
    {"ssh://me@host?x=1", false, "", "", 0, ""},
    {"ssh://me:secret@host", false, "", "", 0, ""},
    {"ssh://me@host:99999", false, "", "", 0, ""},
    {"ssh://", false, "", "", 0, ""},
    {"tcp://host:2375", false, "", "", 0, ""},
    {"unix:///var/run/docker.sock", false, "", "", 0, ""},
};

TEST(EngineEndpoint, SshUrls) {
    for (const UrlCase& c : urlCases) {
        SCOPED_TRACE(c.text);
        const auto endpoint = EngineEndpoint::fromSshUrl(QString::fromUtf8(c.text));
        ASSERT_EQ(endpoint.has_value(), c.accepted);
        if (!endpoint) continue;
        EXPECT_TRUE(endpoint->isRemote());
        EXPECT_EQ(endpoint->sshUser, QString::fromUtf8(c.user));
        EXPECT_EQ(endpoint->sshHost, QString::fromUtf8(c.host));
        EXPECT_EQ(endpoint->sshPort, c.port);
        EXPECT_EQ(endpoint->displayText(), QString::fromUtf8(c.display));
        // Terminals get the same engine back through the CLI's own syntax.
        EXPECT_EQ(endpoint->dockerHost(), QString::fromUtf8(c.display));
    }
}

TEST(EngineEndpoint, WhereThingsAreShownAndOpened) {
    const EngineEndpoint local = EngineEndpoint::unixSocket("/run/podman/podman.sock");
    EXPECT_EQ(local.displayText(), "/run/podman/podman.sock");
    EXPECT_EQ(local.dockerHost(), "unix:///run/podman/podman.sock");
    EXPECT_EQ(local.publishedPortHost(), "localhost");
    // A published port of a remote engine lives on the remote machine.
    EXPECT_EQ(EngineEndpoint::fromSshUrl("ssh://me@build.example.com:2200")->publishedPortHost(),
              "build.example.com");
    EXPECT_EQ(EngineEndpoint::fromSshUrl("ssh://me@[fd00::5]")->publishedPortHost(), "[fd00::5]");
}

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

struct DiscoveryCase {
    const char* name;
    const char* dockerHost;  // "" = unset
    const char* contextHost; // nullptr = no current context
    const char* expected;    // display text, "<socket>" = the scratch socket, "" = none
};

TEST(EngineEndpoint, Discovery) {
    const DiscoveryCase cases[] = {
        {"ssh DOCKER_HOST wins over everything", "ssh://me@build:2222", "unix://<socket>",
         "ssh://me@build:2222"},
        {"unix DOCKER_HOST that is a socket", "unix://<socket>", "ssh://me@ctx", "<socket>"},
        {"unix DOCKER_HOST without a socket falls to the context", "unix:///nowhere.sock", "ssh://me@ctx",
         "ssh://me@ctx"},
        {"malformed ssh DOCKER_HOST adds nothing", "ssh://-oProxyCommand=x", "ssh://me@ctx", "ssh://me@ctx"},
        {"tcp DOCKER_HOST adds nothing", "tcp://host:2375", "ssh://ctx", "ssh://ctx"},
        {"context ssh endpoint", "", "ssh://ops@10.0.0.7:2200", "ssh://ops@10.0.0.7:2200"},
        {"context unix endpoint", "", "unix://<socket>", "<socket>"},
        {"context tcp endpoint, nothing else", "", "tcp://10.0.0.7:2375", ""},
        {"nothing named, nothing found", "", nullptr, ""},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const QString socket = home.path() + "/engine.sock";
        SocketFile socketFile(socket);
        ASSERT_TRUE(socketFile.ok());
        const auto fill = [&](const char* text) {
            return QString::fromUtf8(text).replace("<socket>", socket);
        };
        ScopedEnv homeVariable("HOME", home.path().toUtf8());
        ScopedEnv dockerHost("DOCKER_HOST", fill(c.dockerHost).toUtf8());
        ScopedEnv runtimeDir("XDG_RUNTIME_DIR", "");
        if (c.contextHost) {
            home.write(".docker/config.json", R"({"currentContext":"colima"})");
            home.write(
                ".docker/contexts/meta/f24fd3749c1368328e2b149bec149cb6795619f244c5b584e844961215dadd16/"
                "meta.json",
                (R"({"Endpoints":{"docker":{"Host":")" + fill(c.contextHost) + R"("}}})").toUtf8());
        }
        const auto endpoint = DockerClient::discoverEndpoint();
        const QString expected = fill(c.expected);
        if (expected.isEmpty()) {
            // The machine's own engine may sit at a fixed path; only a named endpoint must not appear.
            if (endpoint) {
                EXPECT_FALSE(endpoint->isRemote());
                EXPECT_NE(endpoint->socketPath, socket);
            }
            continue;
        }
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(endpoint->displayText(), expected);
        // The unix:// form of the context still counts for the socket lookup alone.
        if (QString::fromUtf8(c.contextHost ? c.contextHost : "").startsWith("ssh://")) {
            EXPECT_FALSE(DockerClient::contextSocket().has_value());
        }
    }
}

TEST(RuntimeFolder, MadePrivateAndCheckedOnEveryUse) {
    TempDir scratch;
    const QString folder = scratch.path() + "/tovra-test";
    QString error;
    ASSERT_EQ(RuntimeFolder::ensureAt(folder, &error), folder) << error.toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Ours but opened up: closed again.
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    ASSERT_EQ(RuntimeFolder::ensureAt(folder, &error), folder);
    ::lstat(QFile::encodeName(folder).constData(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A link, even to a good folder of ours, and a file are refused.
    const QString link = scratch.path() + "/link";
    ASSERT_TRUE(QFile::link(folder, link));
    EXPECT_FALSE(RuntimeFolder::ensureAt(link, &error));
    EXPECT_TRUE(error.contains("symbolic link")) << error.toStdString();
    EXPECT_FALSE(RuntimeFolder::ensureAt(scratch.write("file", "x"), &error));
    EXPECT_TRUE(error.contains("not a folder")) << error.toStdString();
}

TEST(RuntimeFolder, AnotherUsersFolderIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    TempDir scratch;
    const QString folder = scratch.path() + "/theirs";
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    QString error;
    EXPECT_FALSE(RuntimeFolder::ensureAt(folder, &error));
    EXPECT_TRUE(error.contains("another user")) << error.toStdString();
    struct stat info {};
    ::lstat(QFile::encodeName(folder).constData(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0777u) << "a folder that is not ours must be left as it is";
}

TEST(SSHTunnel, RemoteSocketFromTheProbe) {
    // Login scripts may talk before the marker; the first usable socket after it wins.
    EXPECT_EQ(SSHTunnel::socketFromProbe(
                  "Welcome!\nsocket /evil.sock\ntovra-probe\nsocket /run/user/1000/docker.sock\n"
                  "socket /var/run/docker.sock\n"),
              "/run/user/1000/docker.sock");
    // A path that would split "-L LOCAL:REMOTE", or a relative one, is skipped.
    EXPECT_EQ(SSHTunnel::socketFromProbe("tovra-probe\nsocket /a:b.sock\nsocket rel.sock\nsocket /ok.sock\n"),
              "/ok.sock");
    EXPECT_FALSE(SSHTunnel::socketFromProbe("tovra-probe\n").has_value());
    EXPECT_FALSE(SSHTunnel::socketFromProbe("socket /var/run/docker.sock\n").has_value());
}

TEST(SSHTunnel, ArgumentsKeepTheHostOutOfTheOptions) {
    const auto endpoint = EngineEndpoint::fromSshUrl("ssh://me@build:2222");
    const QStringList arguments = SSHTunnel::sshArguments(*endpoint, {"-N"});
    ASSERT_GE(arguments.size(), 2);
    EXPECT_EQ(arguments.mid(arguments.size() - 2), (QStringList{"--", "build"}));
    EXPECT_TRUE(arguments.contains("BatchMode=yes"));
    EXPECT_TRUE(arguments.contains("-N"));
    const qsizetype user = arguments.indexOf("-l");
    ASSERT_GE(user, 0);
    EXPECT_EQ(arguments.value(user + 1), "me");
    EXPECT_EQ(arguments.value(arguments.indexOf("-p") + 1), "2222");
}

TEST(SSHTunnel, ErrorLine) {
    EXPECT_EQ(SSHTunnel::firstErrorLine("root@127.0.0.1: Permission denied (publickey).\r\n"),
              "root@127.0.0.1: Permission denied (publickey).");
    EXPECT_EQ(SSHTunnel::firstErrorLine(
                  "@@@@@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
                  "@@@@@@@@@@@@\nIT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"),
              "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!");
    EXPECT_EQ(SSHTunnel::firstErrorLine("\n\n"), "");
}

} // namespace
