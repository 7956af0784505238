// The container inspect record, decoded from both engines' real answers (fixtures/*/container_json.http,
// made by fixtures/capture-resources.sh): one table of what each engine said, one decoder for both.
#include "containers/engine/ContainerDetails.h"
#include "containers/engine/DockerError.h"
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace tovra::engine;
using tovra::test::fixtureBody;

namespace {

struct InspectCase {
    const char* fixture;
    QStringList environment; // the names, in the engine's order
    QString imageName;
    QList<ContainerDetails::PortBinding> ports;
};

class InspectFixture : public ::testing::TestWithParam<InspectCase> {};

TEST_P(InspectFixture, DecodesTheFieldsThePaneShows) {
    const InspectCase& c = GetParam();
    const ContainerDetails details = ContainerDetails::fromJson(fixtureBody(c.fixture));
    EXPECT_EQ(details.name, "tovra-fx-web");
    EXPECT_EQ(details.id.size(), 64);
    EXPECT_EQ(details.state, "running");
    EXPECT_EQ(details.exitCode, 0);
    // Podman's empty "Health" object and Docker's missing one both mean no health check.
    EXPECT_EQ(details.health, std::nullopt);
    EXPECT_EQ(details.restartCount, 0);
    EXPECT_EQ(details.restartPolicy, "no");
    EXPECT_EQ(details.command, QStringList({"sh", "-c", "head -c 300000 /dev/zero >/anon/fill; exec sleep 3600"}));
    EXPECT_EQ(details.entrypoint, QStringList({"/bin/sh", "-c", "exec \"$@\"", "--"}));
    EXPECT_EQ(details.imageName, c.imageName);
    EXPECT_TRUE(details.imageID.startsWith("sha256:"));
    QStringList names;
    for (const auto& variable : details.environment)
        names << variable.name;
    // Podman puts its own entries among the container's, in no fixed order.
    names.sort();
    QStringList expected = c.environment;
    expected.sort();
    EXPECT_EQ(names, expected);
    const auto password = std::find_if(details.environment.cbegin(), details.environment.cend(),
                                       [](const auto& v) { return v.name == "DB_PASSWORD"; });
    ASSERT_NE(password, details.environment.cend());
    EXPECT_EQ(password->value, "hunter2");
    EXPECT_EQ(details.labels, (QMap<QString, QString>{{"app", "web"}, {"tier", "front"}}));
    EXPECT_EQ(details.ports, c.ports);
    EXPECT_EQ(details.publishedPorts(), QList<int>{18431});
    // Sorted by destination: the engines list them in different orders.
    ASSERT_EQ(details.mounts.size(), 2);
    EXPECT_EQ(details.mounts[0].destination, "/anon");
    EXPECT_EQ(details.mounts[0].type, "volume");
    EXPECT_EQ(details.mounts[0].name.size(), 64); // anonymous: a generated name
    EXPECT_FALSE(details.mounts[0].readOnly);
    EXPECT_EQ(details.mounts[1],
              (ContainerDetails::Mount{"volume", "tovra-fx-data", details.mounts[1].source, "/data", true}));
    ASSERT_EQ(details.networks.size(), 1);
    EXPECT_EQ(details.networks[0].name, "tovra-fx-net");
    EXPECT_TRUE(details.networks[0].ipAddress.startsWith("10.231.7."));
    EXPECT_EQ(details.networks[0].prefixLength, 24);
    EXPECT_EQ(details.networks[0].gateway, "10.231.7.1");
    EXPECT_EQ(details.nanoCpus, 500000000);
    EXPECT_EQ(details.memoryLimit, 67108864);
    ASSERT_TRUE(details.startedAt);
    EXPECT_EQ(details.startedAt->date().year(), 2027);
    EXPECT_EQ(details.finishedAt, std::nullopt); // Go's zero time: never stopped
    EXPECT_TRUE(details.created.isValid());
}

INSTANTIATE_TEST_SUITE_P(Engines, InspectFixture,
                         ::testing::Values(InspectCase{"podman/container_json.http",
                                                       {"container", "APP_MODE", "DB_PASSWORD", "API_TOKEN",
                                                        "PATH", "TERM", "HOME", "HOSTNAME"},
                                                       "docker.io/library/tovra-busybox:latest",
                                                       {{"80/tcp", "", 18431}}},
                                           InspectCase{
                                               "docker/container_json.http",
                                               {"APP_MODE", "DB_PASSWORD", "API_TOKEN"},
                                               "tovra-busybox:latest",
                                               {{"80/tcp", "0.0.0.0", 18431}, {"80/tcp", "::", 18431}}}),
                         [](const auto& info) { return std::string(info.param.fixture).substr(0, 6); });

TEST(ContainerDetails, RefusesAnswersThatAreNotAContainer) {
    const char* cases[] = {"",
                           "[]",
                           "{}",
                           R"({"Id":"x","Mounts":{}})",
                           R"({"Id":"x","Config":{"Env":"A=1"}})",
                           R"({"Id":"x","Mounts":[{"RW":"yes"}]})"};
    for (const char* body : cases)
        EXPECT_THROW(ContainerDetails::fromJson(body), DecodingError) << body;
}

TEST(ContainerDetails, ReadsTheEnginesTimes) {
    EXPECT_EQ(ContainerDetails::parseTime("0001-01-01T00:00:00Z"), std::nullopt);
    EXPECT_EQ(ContainerDetails::parseTime("not a time"), std::nullopt);
    const auto nanos = ContainerDetails::parseTime("2027-01-04T13:14:12.634119911Z");
    ASSERT_TRUE(nanos);
    EXPECT_EQ(nanos->toMSecsSinceEpoch() % 1000, 634);
    EXPECT_EQ(ContainerDetails::parseTime("2027-01-04T14:14:12+01:00"),
              ContainerDetails::parseTime("2027-01-04T13:14:12Z"));
}

} // namespace
