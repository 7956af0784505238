// Volumes, their disk usage, networks and the containers' attachments, decoded from both engines'
// real answers (fixtures/*/, made by fixtures/capture-resources.sh): one decoder for both, and a
// row per engine of what each said.
#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerError.h"
#include "containers/engine/DockerNetwork.h"
#include "containers/engine/DockerVolume.h"
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace tovra::engine;
using tovra::test::fixture;
using tovra::test::fixtureBody;

namespace {

// One row of the table at the bottom: the tests read it through GetParam(), so the same assertions
// run once for each engine and only the real differences live here.
struct EngineCase {
    // Does double duty: the fixture directory and the suffix of the test's name, so it must stay a
    // directory name made of letters, digits or underscores, which is what GoogleTest accepts.
    const char* engine;
    // Must be in alphabetical order, because the names gathered from the list are sorted before
    // the comparison.
    QStringList predefined; // the networks the engine makes itself, as it lists them
    // Need not match a listed name: Podman lists "bridge" as its predefined network, yet its idle
    // container is keyed "podman".
    QString idleNetwork;    // the key a stopped container on the default network shows
};

class Resources : public ::testing::TestWithParam<EngineCase> {
protected:
    QByteArray body(const char* name) const {
        return fixtureBody(QString(GetParam().engine) + "/" + name + ".http");
    }
    // Keeps the status line in front, which the refusals test needs to get at the code.
    QByteArray whole(const char* name) const {
        return fixture(QString(GetParam().engine) + "/" + name + ".http");
    }
};

TEST_P(Resources, VolumesWithTheAnonymousOneMarked) {
    const QList<DockerVolume> volumes = DockerVolume::listFromJson(body("volumes_json"));
    // Two named and one anonymous: a volume the decoder dropped or doubled stops the test here.
    ASSERT_EQ(volumes.size(), 3);
    QStringList named;
    int anonymous = 0;
    for (const DockerVolume& volume : volumes) {
        EXPECT_EQ(volume.driver, "local");
        EXPECT_EQ(volume.scope, "local");
        EXPECT_TRUE(volume.created) << volume.name.toStdString();
        if (volume.isAnonymous())
            ++anonymous;
        else
            named << volume.name;
    }
    EXPECT_EQ(anonymous, 1);
    // The engines may list volumes in any order, so the names are sorted before they are compared.
    named.sort();
    EXPECT_EQ(named, QStringList({"tovra-fx-data", "tovra-fx-spare"}));
    const auto data = std::find_if(volumes.cbegin(), volumes.cend(),
                                   [](const auto& v) { return v.name == "tovra-fx-data"; });
    EXPECT_EQ(data->labels, (QMap<QString, QString>{{"tier", "db"}}));
}

// Two answers joined by volume name. The lookup yields an optional, so an expected 0 means a
// volume measured as empty; one missing from the usage answer would fail.
TEST_P(Resources, DiskUsageGivesEachVolumesBytes) {
    const VolumeSizes sizes = VolumeSizes::fromJson(body("system_df"));
    const QList<DockerVolume> volumes = DockerVolume::listFromJson(body("volumes_json"));
    for (const DockerVolume& volume : volumes)
        EXPECT_EQ(sizes.of(volume.name), volume.isAnonymous() ? 300000 : 0) << volume.name.toStdString();
}

TEST_P(Resources, NetworksWithTheirSubnetsAndThePredefinedOnes) {
    const QList<DockerNetwork> networks = DockerNetwork::listFromJson(body("networks_json"));
    QStringList predefined;
    for (const DockerNetwork& network : networks)
        if (network.isPredefined()) predefined << network.name;
    predefined.sort();
    EXPECT_EQ(predefined, GetParam().predefined);
    const auto mine = std::find_if(networks.cbegin(), networks.cend(),
                                   [](const auto& n) { return n.name == "tovra-fx-net"; });
    // Stops the test before the end iterator could be dereferenced below.
    ASSERT_NE(mine, networks.cend());
    EXPECT_EQ(mine->driver, "bridge");
    EXPECT_EQ(mine->scope, "local");
    // Compares the whole list, so a second subnet would fail as well as a wrong one.
    EXPECT_EQ(mine->subnets, (QList<DockerNetwork::Subnet>{{"10.231.7.0/24", "10.231.7.1"}}));
    EXPECT_FALSE(mine->isPredefined());
}

TEST_P(Resources, AttachmentsOfRunningAndStoppedContainers) {
    QList<ContainerAttachment> containers =
        ContainerAttachment::listFromJson(body("containers_json_attached"));
    // Fixes the indexes whatever order the engine used: "tovra-fx-idle" sorts before
    // "tovra-fx-web", so 0 is the stopped container and 1 the running one.
    std::sort(containers.begin(), containers.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(containers.size(), 2);
    EXPECT_EQ(containers[0].name, "tovra-fx-idle");
    EXPECT_EQ(containers[0].state, "created");
    EXPECT_EQ(containers[0].volumes, QStringList{"tovra-fx-data"});
    ASSERT_EQ(containers[0].networks.size(), 1);
    EXPECT_EQ(containers[0].networks[0].name, GetParam().idleNetwork);
    EXPECT_EQ(containers[0].networks[0].ipAddress, "");
    EXPECT_EQ(containers[1].name, "tovra-fx-web");
    // The second volume is only counted; just the named one is checked by name.
    EXPECT_EQ(containers[1].volumes.size(), 2);
    EXPECT_TRUE(containers[1].volumes.contains("tovra-fx-data"));
    ASSERT_EQ(containers[1].networks.size(), 1);
    EXPECT_EQ(containers[1].networks[0].name, "tovra-fx-net");
    // The engine picks the last number, so only the network part is fixed; the closing dot keeps a
    // third number such as 70 from matching.
    EXPECT_TRUE(containers[1].networks[0].ipAddress.startsWith("10.231.7."));
    EXPECT_EQ(containers[1].networks[0].prefixLength, 24);
}

// Every refusal the tabs show is the engine's own words.
TEST_P(Resources, RefusalsCarryTheEnginesMessage) {
    const struct {
        const char* fixture;
        const char* words;
    } cases[] = {{"delete_volume_in_use", "tovra-fx-data"},
                 {"delete_network_in_use", "tovra-fx-net"},
                 {"delete_network_predefined", "cannot be removed"},
                 {"delete_volume_missing", "no such volume"}};
    for (const auto& c : cases) {
        const QByteArray all = whole(c.fixture);
        // "HTTP/1.1 " is nine characters long, so the three from index 9 are the code: "HTTP/1.1
        // 404 Not Found" gives 404.
        const int status = all.mid(9, 3).toInt();
        // Built by hand from the recording, so the message is tested without a socket.
        const DockerClient::Response response{status, body(c.fixture)};
        EXPECT_FALSE(response.isSuccess()) << c.fixture;
        EXPECT_TRUE(response.errorMessage().contains(c.words))
            << c.fixture << ": " << response.errorMessage().toStdString();
        EXPECT_FALSE(response.errorMessage().startsWith("Docker returned HTTP")) << c.fixture;
    }
}

// Five parameterised tests times two rows make ten runs, named like
// Engines/Resources.RefusalsCarryTheEnginesMessage/podman.
INSTANTIATE_TEST_SUITE_P(Engines, Resources,
                         ::testing::Values(EngineCase{"podman", {"bridge"}, "podman"},
                                           EngineCase{"docker", {"bridge", "host", "none"}, "bridge"}),
                         [](const auto& info) { return std::string(info.param.engine); });

// Needs no fixture, so it is a plain test that runs once. The parameterised ones are registered
// under Engines/Resources, so the two kinds don't mix in one suite.
TEST(Resources, RefusesAnswersOfTheWrongShape) {
    EXPECT_THROW(DockerVolume::listFromJson("[]"), DecodingError);
    // A volume without a name fails the whole list instead of being skipped.
    EXPECT_THROW(DockerVolume::listFromJson(R"({"Volumes":[{"Driver":"local"}]})"), DecodingError);
    EXPECT_THROW(DockerVolume::listFromJson(R"({"Volumes":{}})"), DecodingError);
    // Null stands for no volumes and gives an empty list, unlike the object in the case before,
    // which is an error.
    EXPECT_TRUE(DockerVolume::listFromJson(R"({"Volumes":null,"Warnings":null})").isEmpty());
    EXPECT_THROW(DockerNetwork::listFromJson(R"([{"Name":"x"}])"), DecodingError);
    // Has the Id that the case before lacks; here the fault is an object where the list of subnets
    // belongs.
    EXPECT_THROW(DockerNetwork::listFromJson(R"([{"Id":"1","Name":"x","IPAM":{"Config":{}}}])"),
                 DecodingError);
    EXPECT_THROW(ContainerAttachment::listFromJson(R"([{"Id":"1","Mounts":{}}])"), DecodingError);
    // A volume the engine did not measure has no size rather than -1 bytes.
    EXPECT_EQ(
        VolumeSizes::fromJson(R"({"Volumes":[{"Name":"v","UsageData":{"Size":-1,"RefCount":0}}]})").of("v"),
        std::nullopt);
}

} // namespace
