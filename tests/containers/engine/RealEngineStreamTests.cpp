// Streams against real engines: the event stream, cancelling it, the engine dying under it, and
// pulls from the local registry of scripts/registry.
#include "TempDir.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/UrlEscaping.h"
#include "support/EngineTestSupport.h"
#include "support/RealEngineFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTest>

using namespace tovra::engine;
using namespace tovra::test;

namespace {

// Everything one stream delivered, collected on the main thread.
struct StreamRecord {
    QObject receiver;
    QList<QByteArray> lines;
    int ends = 0;
    int linesAfterEnd = 0;
    std::optional<DockerClient::Response> response;
    std::optional<DockerError> error;

    std::shared_ptr<DockerStream> open(DockerClient& client, const QString& method, const QString& path) {
        return client.stream(
            method, path, &receiver,
            [this](const QByteArray& line) {
                lines.append(line);
                if (ends > 0) ++linesAfterEnd;
            },
            [this](std::optional<DockerClient::Response> r, std::optional<DockerError> e) {
                ++ends;
                response = std::move(r);
                error = std::move(e);
            });
    }

    // Whether an event line reports `action` for the container `id` (both engines fill "Action"
    // and "Actor.ID"; older fields differ).
    bool sawEvent(const QString& id, const QString& action) const {
        for (const QByteArray& line : lines) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value("Action").toString() == action &&
                event.value("Actor").toObject().value("ID").toString() == id)
                return true;
        }
        return false;
    }
};

using RealEngineStream = RealEngineTest;

class RealEngineCrash : public RealEngineTest {
protected:
    bool killsEngine() const override { return true; }
};

QString containerEventsPath(qint64 since) {
    // "since" replays what happened after the stream was asked for but before the engine
    // subscribed it, so no event the case causes can slip past.
    return "/events?since=" + QString::number(since - 1) +
           "&filters=" + urlQueryEscaped(R"({"type":["container"]})");
}

TEST_P(RealEngineStream, EventStreamDeliversAContainerStartAndEndsQuietlyWhenCancelled) {
    const QString id =
        scratch().createContainer(scratch().uniqueName(), {{"Cmd", QJsonArray{"sleep", "3600"}}});
    StreamRecord record;
    const auto stream = record.open(client(), "GET", containerEventsPath(startedAt()));
    scratch().startContainer(id);

    EXPECT_TRUE(QTest::qWaitFor([&] { return record.sawEvent(id, "start") || record.ends > 0; }, 30000));
    EXPECT_TRUE(record.sawEvent(id, "start")) << record.lines.size() << " lines";
    ASSERT_EQ(record.ends, 0) << "the stream ended by itself: "
                              << (record.error ? record.error->message().toStdString() : "no error");
    for (const QByteArray& line : std::as_const(record.lines)) {
        EXPECT_FALSE(line.isEmpty());
        EXPECT_FALSE(line.contains('\n'));
        EXPECT_TRUE(QJsonDocument::fromJson(line).isObject()) << line.toStdString();
    }

    stream->cancel();
    EXPECT_TRUE(QTest::qWaitFor([&] { return record.ends > 0; }, 10000));
    // A cancel is the caller's own doing, never an error to show. The head had arrived, so what
    // was collected (a 200 whose body went to the lines) may come with it.
    EXPECT_EQ(record.ends, 1);
    EXPECT_FALSE(record.error) << record.error->message().toStdString();
    if (record.response) {
        EXPECT_EQ(record.response->status, 200);
        EXPECT_TRUE(record.response->body.isEmpty());
    }
    ASSERT_TRUE(drainStream(stream));
    EXPECT_EQ(record.ends, 1);
    EXPECT_EQ(record.linesAfterEnd, 0);
    EXPECT_EQ(stream->fd(), -1);
}

TEST_P(RealEngineCrash, EngineKilledUnderAStreamEndsItAndIsFoundAgainAfterRestart) {
    StreamRecord record;
    const auto stream = record.open(client(), "GET", containerEventsPath(startedAt()));
    // The create line proves the stream is open on the engine before it dies. The container is
    // never started: Docker takes ~15 s to come back when it has to recover a running one.
    const QString id = scratch().createContainer(scratch().uniqueName(), {{"Cmd", QJsonArray{"true"}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return record.sawEvent(id, "create") || record.ends > 0; }, 30000));
    ASSERT_EQ(record.ends, 0);

    QString output;
    ASSERT_TRUE(engineUse().kill(&output)) << output.toStdString();

    // The engine's death closes the connection without the last chunk: the stream ends with what
    // it had, not with an error, and not by our cancel.
    EXPECT_TRUE(QTest::qWaitFor([&] { return record.ends > 0; }, 20000));
    EXPECT_EQ(record.ends, 1);
    EXPECT_FALSE(record.error) << record.error->message().toStdString();
    ASSERT_TRUE(record.response);
    EXPECT_EQ(record.response->status, 200);
    EXPECT_FALSE(stream->isCancelled());

    const ScopedEnv host("DOCKER_HOST", "unix://" + socketPath().toUtf8());
    // The socket file outlives the engine, so discovery still finds it; only connecting fails.
    const auto stale = DockerClient::discover();
    ASSERT_TRUE(stale);
    try {
        awaitTask(stale->request("GET", "/_ping", std::nullopt, 3));
        ADD_FAILURE() << "a killed engine answered";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.message(), "Can't connect to Docker at " + socketPath());
    }

    QString message;
    ASSERT_TRUE(engineUse().restart(&message)) << message.toStdString();
    const auto found = DockerClient::discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->socketPath(), socketPath());
    try {
        const auto pong = awaitTask(found->request("GET", "/_ping", std::nullopt, 3));
        EXPECT_EQ(pong.status, 200);
        EXPECT_EQ(pong.body, "OK");
    } catch (const DockerError& error) {
        ADD_FAILURE() << error.message().toStdString();
    }
}

TEST_P(RealEngineStream, PullFromTheLocalRegistryStreamsProgressAndFailsClearlyForAMissingImage) {
    QString message;
    const auto registry = RealEngine::startRegistry(&message);
    ASSERT_TRUE(registry) << "scripts/registry start failed:\n" << message.toStdString();
    const QString reference = *registry + "/" + RealEngine::image().section(':', 0, 0);
    // A previous run's copy would turn the pull into a no-op; this case owns the registry-named tag.
    // Unforced: on Podman that name shares its image with tovra-busybox, which other cases use.
    scratch().call("DELETE", "/images/" + urlQueryEscaped(reference + ":latest"));
    scratch().removeImageLater(reference + ":latest");

    StreamRecord pull;
    pull.open(client(), "POST", "/images/create?fromImage=" + urlQueryEscaped(reference) + "&tag=latest");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pull.ends > 0; }, 120000));
    EXPECT_FALSE(pull.error) << pull.error->message().toStdString();
    ASSERT_TRUE(pull.response);
    EXPECT_EQ(pull.response->status, 200) << pull.response->errorMessage().toStdString();
    EXPECT_FALSE(pull.lines.isEmpty());
    for (const QByteArray& line : std::as_const(pull.lines)) {
        const QJsonObject progress = QJsonDocument::fromJson(line).object();
        EXPECT_FALSE(progress.isEmpty()) << line.toStdString();
        EXPECT_FALSE(progress.contains("error")) << line.toStdString();
    }
    const auto inspect = scratch().call("GET", "/images/" + urlQueryEscaped(reference + ":latest") + "/json");
    EXPECT_EQ(inspect.status, 200) << inspect.errorMessage().toStdString();

    // The window must handle both ways the engines report a missing image.
    StreamRecord missing;
    const QString absent = *registry + "/" + scratch().uniqueName("tovra-rt-absent");
    missing.open(client(), "POST", "/images/create?fromImage=" + urlQueryEscaped(absent) + "&tag=latest");
    ASSERT_TRUE(QTest::qWaitFor([&] { return missing.ends > 0; }, 120000));
    EXPECT_FALSE(missing.error) << missing.error->message().toStdString();
    ASSERT_TRUE(missing.response);
    if (traits().missingPullIsHttpError) {
        EXPECT_EQ(missing.response->status, 404);
        EXPECT_TRUE(missing.lines.isEmpty());
        EXPECT_FALSE(missing.response->errorMessage().startsWith("Docker returned HTTP"))
            << missing.response->errorMessage().toStdString();
    } else {
        EXPECT_EQ(missing.response->status, 200);
        ASSERT_FALSE(missing.lines.isEmpty());
        const QJsonObject last = QJsonDocument::fromJson(missing.lines.last()).object();
        EXPECT_TRUE(last.value("error").isString()) << missing.lines.last().toStdString();
    }
}

TOVRA_INSTANTIATE_FOR_ENGINES(RealEngineStream);
TOVRA_INSTANTIATE_FOR_ENGINES(RealEngineCrash);

} // namespace
