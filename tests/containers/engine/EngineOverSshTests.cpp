// A remote engine over a real SSH server (scripts/sshd) in front of the project's own engines: the
// tunnel comes up from an ssh:// DOCKER_HOST, every kind of exchange runs through it, SSH's own
// error reaches the caller without a hang, and a killed link fails requests and comes back.
#include "TempDir.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/SSHTunnel.h"
#include "containers/engine/UrlEscaping.h"
#include "support/RealEngineFixture.h"
#include "RemoteEngine.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <memory>

using namespace tovra::engine;
using namespace tovra::test;

namespace {

// Every wait below ends on a signal; the limit only keeps a broken link from hanging the run.
constexpr int signalLimitMs = 60000;

// Puts a remote SSH side in front of the engine the base fixture provides. The tests reach it only
// through the PATH and DOCKER_HOST overrides made here, so the tunnel runs the same discovery and
// the same `ssh` lookup as outside a test.
class EngineOverSsh : public RealEngineTest {
protected:
    void SetUp() override {
        RealEngineTest::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function. Without this
        // check a remote would be started for an engine that isn't there.
        if (HasFatalFailure() || IsSkipped()) return;
        QString message;
        const auto remote = RemoteEngine::start(engineName(), &message);
        ASSERT_TRUE(remote) << "scripts/sshd start failed:\n" << message.toStdString();
        m_remote = *remote;
        // The prepared folder goes first, so a lookup of `ssh` finds its program before the
        // system's.
        m_path = std::make_unique<ScopedEnv>(
            "PATH", (m_remote.sshBin + u':' + qEnvironmentVariable("PATH")).toUtf8());
    }
    void TearDown() override {
        // Dropped before the base teardown, which then no longer runs with the changed PATH. After
        // an early return from SetUp the pointer is null and this does nothing.
        m_path.reset();
        RealEngineTest::TearDown();
    }

    // The endpoint exactly as discovery makes it from DOCKER_HOST.
    EngineEndpoint discovered() {
        // The override lasts only for this call. If discovery finds nothing, the caller gets a
        // default endpoint and no failure is raised here.
        ScopedEnv dockerHost("DOCKER_HOST", m_remote.url.toUtf8());
        const auto endpoint = DockerClient::discoverEndpoint();
        return endpoint ? *endpoint : EngineEndpoint{};
    }

    // Returns at once for a tunnel that is already up, since its signal has passed and would never
    // come again. Otherwise it waits for either outcome, so a failed tunnel ends the wait early
    // and doesn't use up the whole limit.
    static bool waitForReady(SSHTunnel& tunnel) {
        if (tunnel.isReady()) return true;
        QSignalSpy ready(&tunnel, &SSHTunnel::ready);
        QSignalSpy failed(&tunnel, &SSHTunnel::failed);
        (void)QTest::qWaitFor([&] { return !ready.isEmpty() || !failed.isEmpty(); }, signalLimitMs);
        // Asks the tunnel itself, so a failure and a timeout both come back as false; callers then
        // print errorText().
        return tunnel.isReady();
    }

    RemoteEngine m_remote;
    std::unique_ptr<ScopedEnv> m_path;
};

TEST_P(EngineOverSsh, PingListEventsAndAnActionThroughTheTunnel) {
    const EngineEndpoint endpoint = discovered();
    ASSERT_TRUE(endpoint.isRemote());
    EXPECT_EQ(endpoint.displayText(), m_remote.url);
    EXPECT_EQ(endpoint.publishedPortHost(), "127.0.0.1");

    SSHTunnel tunnel(endpoint);
    tunnel.start();
    ASSERT_TRUE(waitForReady(tunnel)) << tunnel.errorText().toStdString();
    // The remote side named the engine this port's sessions are given.
    EXPECT_EQ(tunnel.remoteSocketPath(), socketPath());
    EXPECT_TRUE(tunnel.localSocketPath().startsWith("/tmp/tovra-"));
    DockerClient remote(tunnel.localSocketPath());

    const auto ping = awaitTask(remote.request("GET", "/_ping", std::nullopt, 3));
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "OK");

    const QString name = scratch().uniqueName("tovra-ssh");
    // Made through the fixture's scratch(), not through `remote`: finding its id in the tunnel's
    // list shows that both reach the same engine.
    const QString id = scratch().createContainer(name, QJsonObject{{"Cmd", QJsonArray{"sleep", "3600"}}});
    // The container is created but not started, and the engine lists such containers only with
    // all=1.
    const auto containers = awaitTask(remote.get<QList<DockerContainer>>("/containers/json?all=1"));
    EXPECT_TRUE(std::any_of(containers.begin(), containers.end(),
                            [&](const DockerContainer& c) { return c.id == id; }));

    // Events follow the action taken through the same tunnel.
    QObject receiver;
    QList<QByteArray> lines;
    // `since` makes the engine replay events from that time on, so the start event isn't lost if
    // the stream connects later than the POST below. The filter is JSON and has to be escaped to
    // stand in a query.
    const auto events = remote.stream(
        "GET",
        "/events?filters=" + urlQueryEscaped(R"({"type":["container"]})") +
            "&since=" + QString::number(startedAt()),
        &receiver, [&](const QByteArray& line) { lines.append(line); }, [](auto, auto) {});
    const auto started = awaitTask(remote.request("POST", "/containers/" + id + "/start", std::nullopt, 60));
    EXPECT_TRUE(started.isSuccess()) << started.errorMessage().toStdString();
    // Rescans all lines collected so far and matches on the id as well, because other containers
    // on the same engine may start meanwhile.
    const auto sawStart = [&] {
        for (const QByteArray& line : lines) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value("Action").toString() == "start" &&
                event.value("Actor").toObject().value("ID").toString() == id)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(QTest::qWaitFor(sawStart, signalLimitMs));
    events->cancel();

    // The tunnel's process and socket end with it.
    const QString local = tunnel.localSocketPath();
    // Path and pid are read while the tunnel is up, because it may not report them after stop().
    const qint64 pid = tunnel.processId();
    tunnel.stop();
    EXPECT_FALSE(QFile::exists(local));
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for would still count as existing, so this also requires stop() to reap
    // it.
    EXPECT_NE(::kill(pid_t(pid), 0), 0);
}

TEST_P(EngineOverSsh, WrongKeyShowsSshsErrorWithoutAHang) {
    // An ssh that offers a freshly made key the server has never seen, checking the real host key.
    TempDir scratchDir;
    const QString key = scratchDir.path() + "/wrong_key";
    // execute() returns a negative value when the program can't be started, so comparing with 0
    // covers a missing ssh-keygen too.
    ASSERT_EQ(QProcess::execute("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
    QFile config(m_remote.sshBin + "/../ssh_config");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    QByteArray text = config.readAll();
    // The canonical path resolves the ".." and any links, to match the way the config spells the
    // key's path.
    text.replace(QByteArray("IdentityFile ") +
                     QFile::encodeName(QFileInfo(m_remote.sshBin + "/../user_ed25519").canonicalFilePath()),
                 "IdentityFile " + QFile::encodeName(key));
    // replace() changes nothing, silently, when the text isn't found. The test would then connect
    // with the accepted key and wait in vain for a failure.
    ASSERT_TRUE(text.contains(QFile::encodeName(key)));
    scratchDir.write("ssh_config", text);
    // The real ssh is called by its full path, because a lookup by name would find this wrapper
    // again and loop.
    const QString wrapper =
        scratchDir.write("bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " +
                                        QFile::encodeName(scratchDir.path()) + "/ssh_config \"$@\"\n");
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Goes in front of the fixture's own PATH entry, so this wrapper wins. It ends with the test
    // body, before TearDown drops the fixture's override, so the two are undone in reverse order.
    ScopedEnv path("PATH", (scratchDir.path() + "/bin:" + qEnvironmentVariable("PATH")).toUtf8());

    SSHTunnel tunnel(discovered());
    QSignalSpy failed(&tunnel, &SSHTunnel::failed);
    tunnel.start();
    // wait() counts only signals emitted while it runs, so this relies on start() returning before
    // the failure is reported.
    ASSERT_TRUE(failed.wait(signalLimitMs));
    EXPECT_EQ(tunnel.state(), SSHTunnel::State::failed);
    EXPECT_TRUE(failed.first().first().toString().contains("Permission denied (publickey)"))
        << failed.first().first().toString().toStdString();
    EXPECT_EQ(tunnel.processId(), 0);
}

TEST_P(EngineOverSsh, KilledTransportFailsRequestsAndARestartWorks) {
    SSHTunnel tunnel(discovered());
    tunnel.start();
    ASSERT_TRUE(waitForReady(tunnel)) << tunnel.errorText().toStdString();
    const QString firstSocket = tunnel.localSocketPath();
    {
        DockerClient remote(firstSocket);
        EXPECT_EQ(awaitTask(remote.request("GET", "/_ping", std::nullopt, 3)).status, 200);
    }

    QSignalSpy failed(&tunnel, &SSHTunnel::failed);
    // SIGKILL can't be caught, so ssh gets no chance to print a reason; the tunnel still has to
    // supply a text of its own.
    ASSERT_EQ(::kill(pid_t(tunnel.processId()), SIGKILL), 0);
    ASSERT_TRUE(failed.wait(signalLimitMs));
    EXPECT_EQ(tunnel.state(), SSHTunnel::State::failed);
    EXPECT_FALSE(failed.first().first().toString().isEmpty());
    // Nothing answers where the tunnel was.
    DockerClient stale(firstSocket);
    EXPECT_THROW(awaitTask(stale.request("GET", "/_ping", std::nullopt, 3)), DockerError);

    // The same object is started again after its failure. The socket path is then asked for anew,
    // as it need not equal firstSocket.
    tunnel.start();
    ASSERT_TRUE(waitForReady(tunnel)) << tunnel.errorText().toStdString();
    DockerClient again(tunnel.localSocketPath());
    EXPECT_EQ(awaitTask(again.request("GET", "/_ping", std::nullopt, 3)).status, 200);
}

TOVRA_INSTANTIATE_FOR_ENGINES(EngineOverSsh);

} // namespace
