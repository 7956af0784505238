// The engine client against real engines started by scripts/engine: requests, record decoding and
// the engines' own error messages, on Podman and on Docker.
#include "TempDir.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"
#include "containers/engine/DockerStats.h"
#include "containers/engine/UrlEscaping.h"
#include "support/RealEngineFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

using namespace tovra::engine;
using namespace tovra::test;

namespace {

using RealEngineExchange = RealEngineTest;

// The result points into the caller's list, so it holds only while that list lives unchanged. The
// comparison takes the whole id, as the create call returned it, and gives null when no record
// matches. Callers assert on the pointer before they read through it.
template<class Record> const Record* findById(const QList<Record>& records, const QString& id) {
    const auto found =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    return found == records.end() ? nullptr : &*found;
}

TEST_P(RealEngineExchange, DiscoveryThroughDockerHostFindsTheEngineAndPingAnswers) {
    // The variable has to be in place before discover() runs, since the socket under test is meant
    // to be found through it.
    const ScopedEnv host("DOCKER_HOST", "unix://" + socketPath().toUtf8());
    const auto found = DockerClient::discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->socketPath(), socketPath());

    // HEAD matters: Podman answers it without Content-Length, so the body ends only when the engine
    // closes the connection; an exchange waiting for more would run into its timeout instead.
    const struct {
        const char* method;
        QByteArray body;
    } cases[] = {{"GET", "OK"}, {"HEAD", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The try block sits inside the loop, so an error on GET is recorded and HEAD still gets
        // its turn.
        try {
            const auto response =
                awaitTask(found->request(QString::fromLatin1(c.method), "/_ping", std::nullopt, 3));
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, c.body);
        } catch (const DockerError& error) {
            ADD_FAILURE() << error.message().toStdString();
        }
    }
}

TEST_P(RealEngineExchange, ContainerListShowsNamesComposeFieldsStatesAndPorts) {
    // Two containers share this project name and the third carries no labels at all, which gives
    // the list both a grouped and an ungrouped row to tell apart.
    const QString project = scratch().uniqueName("tovra-project");
    const QString web = scratch().uniqueName(), job = scratch().uniqueName(), plain = scratch().uniqueName();
    const auto composeLabels = [&](const char* service) {
        return QJsonObject{{"com.docker.compose.project", project}, {"com.docker.compose.service", service}};
    };
    // An empty host port lets the engine pick a free one, so parallel runs never collide.
    const QString webId = scratch().runSleeper(
        web,
        {{"Labels", composeLabels("web")},
         {"ExposedPorts", QJsonObject{{"80/tcp", QJsonObject{}}}},
         {"HostConfig", QJsonObject{{"PortBindings",
                                     QJsonObject{{"80/tcp", QJsonArray{QJsonObject{{"HostPort", ""}}}}}}}}});
    // The command "true" ends at once with code 0, which is what the "Exited (0)" check on the
    // status text relies on.
    const QString jobId =
        scratch().createContainer(job, {{"Labels", composeLabels("job")}, {"Cmd", QJsonArray{"true"}}});
    scratch().startContainer(jobId);
    // Listing before the job has ended could still show it as running, so the case waits here and
    // stops if that never happens.
    ASSERT_TRUE(scratch().waitForState(jobId, "exited"));
    // The port is exposed but gets no binding. Engines differ in whether they list such a port,
    // hence the listsUnpublishedPorts trait further down.
    const QString plainId =
        scratch().runSleeper(plain, {{"ExposedPorts", QJsonObject{{"8125/udp", QJsonObject{}}}}});

    QList<DockerContainer> containers;
    try {
        // Without all=1 the engine lists running containers only, and the row of the exited job
        // would be missing.
        containers = awaitTask(client().get<QList<DockerContainer>>("/containers/json?all=1"));
    } catch (const DockerError& error) {
        FAIL() << error.message().toStdString();
    }

    const DockerContainer* webRow = findById(containers, webId);
    ASSERT_TRUE(webRow);
    EXPECT_EQ(webRow->name(), web);
    EXPECT_EQ(webRow->composeProject(), project);
    EXPECT_EQ(webRow->composeService(), "web");
    EXPECT_EQ(webRow->state, "running");
    // Only the end is compared, because an engine may put a registry and a path before the short
    // image name.
    EXPECT_TRUE(webRow->image.endsWith(RealEngine::image())) << webRow->image.toStdString();
    ASSERT_EQ(webRow->publishedPorts().size(), 1);
    // The engine chose the number, so it is read from the record first and then used to build the
    // expected text. The assertion before it guarantees that the list has a first element.
    const int hostPort = webRow->publishedPorts().first();
    EXPECT_GT(hostPort, 0);
    // The raw entries are counted apart from publishedPorts(): one binding may arrive as several
    // entries, yet it has to give a single host port.
    EXPECT_EQ(webRow->ports.size(), traits().portEntriesPerBinding);
    // Docker's IPv4 and IPv6 entries of one binding show as one.
    EXPECT_EQ(webRow->portsText(), QString::number(hostPort) + QChar(0x2192) + "80");

    const DockerContainer* jobRow = findById(containers, jobId);
    ASSERT_TRUE(jobRow);
    EXPECT_EQ(jobRow->name(), job);
    EXPECT_EQ(jobRow->composeProject(), project);
    EXPECT_EQ(jobRow->composeService(), "job");
    EXPECT_EQ(jobRow->state, "exited");
    EXPECT_TRUE(jobRow->status.startsWith("Exited (0)")) << jobRow->status.toStdString();
    // A lone em dash (U+2014) is the text for a container with no ports to show.
    EXPECT_EQ(jobRow->portsText(), QString(QChar(0x2014)));

    const DockerContainer* plainRow = findById(containers, plainId);
    ASSERT_TRUE(plainRow);
    EXPECT_EQ(plainRow->name(), plain);
    EXPECT_EQ(plainRow->composeProject(), std::nullopt);
    EXPECT_EQ(plainRow->composeService(), std::nullopt);
    // The unpublished text names the port without its protocol, so 8125/udp becomes "8125 (not
    // published)".
    EXPECT_EQ(plainRow->portsText(),
              traits().listsUnpublishedPorts ? QString("8125 (not published)") : QString(QChar(0x2014)));
}

TEST_P(RealEngineExchange, ImageListTellsTaggedFromDanglingImages) {
    const QString repo = scratch().uniqueName("tovra-rt-image");
    // Importing a second image under the same tag leaves the first one dangling.
    const QString oldId = scratch().importImage(repo, "v", "first " + repo.toUtf8());
    // The content differs from the first import in its leading word. With equal content both
    // imports could end up as one image, and nothing would be left dangling; the assertion on the
    // two ids guards this.
    const QString newId = scratch().importImage(repo, "v", "second " + repo.toUtf8());
    ASSERT_NE(oldId, newId);

    QList<DockerImage> images;
    QList<DockerImage> dangling;
    try {
        images = awaitTask(client().get<QList<DockerImage>>("/images/json"));
        // The filter is JSON in a query value: it reaches the engine only when escaped.
        dangling = awaitTask(client().get<QList<DockerImage>>("/images/json?filters=" +
                                                              urlQueryEscaped(R"({"dangling":["true"]})")));
    } catch (const DockerError& error) {
        FAIL() << error.message().toStdString();
    }

    const DockerImage* tagged = findById(images, newId);
    ASSERT_TRUE(tagged);
    ASSERT_EQ(tagged->tags().size(), 1);
    // Podman qualifies the name it was given (docker.io/library/…); Docker keeps it as given.
    EXPECT_TRUE(tagged->tags().first().endsWith(repo + ":v")) << tagged->tags().first().toStdString();
    // With a real tag present, the display name is the first tag exactly as the engine spelled it.
    EXPECT_EQ(tagged->displayName(), tagged->tags().first());
    EXPECT_GT(tagged->size, 0);
    EXPECT_GT(tagged->created, 0);

    const DockerImage* old = findById(images, oldId);
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->tags().isEmpty());
    if (engineName() == "docker") {
        EXPECT_EQ(old->repoTags, QStringList{"<none>:<none>"});
        EXPECT_EQ(old->displayName(), "<none> (untagged)");
    } else {
        EXPECT_EQ(old->repoTags, std::nullopt);
        EXPECT_TRUE(old->displayName() == "<none>" || old->displayName().endsWith(repo + " (untagged)"))
            << old->displayName().toStdString();
    }

    // Both directions are needed. An engine that ignored the filter would return the old image
    // too, and only the absence of the new one proves that the filter was applied.
    EXPECT_TRUE(findById(dangling, oldId));
    EXPECT_FALSE(findById(dangling, newId));
}

TEST_P(RealEngineExchange, OneShotStatsOfARunningContainerGiveARecord) {
    const QString running = scratch().runSleeper(scratch().uniqueName());
    const QString exited = scratch().createContainer(scratch().uniqueName(), {{"Cmd", QJsonArray{"true"}}});
    scratch().startContainer(exited);
    ASSERT_TRUE(scratch().waitForState(exited, "exited"));

    try {
        const auto response = awaitTask(
            client().request("GET", "/containers/" + running + "/stats?stream=false", std::nullopt, 10));
        ASSERT_EQ(response.status, 200);
        const auto stats = DockerStats::fromJson(response.body);
        ASSERT_TRUE(stats) << response.body.left(300).toStdString();
        EXPECT_GT(stats->memoryBytes, 0);
        EXPECT_GT(stats->memoryLimit, 0);
        // Zero is accepted because a sleeping container may use no measurable CPU time, while its
        // process always occupies some memory.
        EXPECT_GE(stats->cpuPercent, 0);

        const auto after = awaitTask(
            client().request("GET", "/containers/" + exited + "/stats?stream=false", std::nullopt, 10));
        // The status is 200 for an exited container as well, so only the body can tell whether
        // there are figures.
        ASSERT_EQ(after.status, 200);
        const auto none = DockerStats::fromJson(after.body);
        // One engine answers with an empty body, which decodes to no record, and the other with a
        // record of zeros. The trait says which one to expect.
        EXPECT_EQ(none.has_value(), traits().exitedStatsHaveRecord) << after.body.left(300).toStdString();
        if (none) {
            EXPECT_EQ(none->memoryBytes, 0);
        }
    } catch (const DockerError& error) {
        FAIL() << error.message().toStdString();
    }
}

TEST_P(RealEngineExchange, FailedRequestsCarryTheEnginesOwnMessage) {
    const QString running = scratch().runSleeper(scratch().uniqueName());
    const QString missing = scratch().uniqueName("tovra-rt-missing");

    // The removal is sent without force, so the engine has to refuse it while the container runs.
    try {
        // The engines disagree on the status (409 or 500) but both explain in "message".
        const auto removal =
            awaitTask(client().request("DELETE", "/containers/" + running, std::nullopt, 30));
        EXPECT_EQ(removal.status, traits().deleteRunningStatus);
        const QString message = removal.errorMessage();
        // A text with this beginning would be the client's own wording, which would mean that the
        // engine's "message" member was not used.
        EXPECT_FALSE(message.startsWith("Docker returned HTTP")) << message.toStdString();
        EXPECT_TRUE(message.contains(running)) << message.toStdString();
        EXPECT_TRUE(message.contains("running")) << message.toStdString();
        // With a wait of 0 this looks at the state as it is now: the refused removal must have
        // left the container running.
        EXPECT_TRUE(scratch().waitForState(running, "running", 0));
    } catch (const DockerError& error) {
        FAIL() << error.message().toStdString();
    }

    // get() turns a 404 into a DockerError whose text is the engine's sentence, not a decoding error.
    try {
        // The name was never given to a container. DecodingError is caught ahead of DockerError so
        // that a failure to decode the 404 body counts as a failure and cannot pass as the
        // expected error.
        awaitTask(client().get<QJsonDocument>("/containers/" + missing + "/json"));
        ADD_FAILURE() << "a missing container decoded";
    } catch (const DecodingError& error) {
        ADD_FAILURE() << "decoding error instead of the engine's message: " << error.message().toStdString();
    } catch (const DockerError& error) {
        EXPECT_TRUE(error.message().contains(missing)) << error.message().toStdString();
        EXPECT_FALSE(error.message().startsWith("Docker returned HTTP")) << error.message().toStdString();
    }
}

// TEST_P only defines the cases; they run once this line supplies the engines as parameters.
TOVRA_INSTANTIATE_FOR_ENGINES(RealEngineExchange);

} // namespace
