// Who uses which volume and network, and what "Remove Unused" takes, over both engines' real answers.
#include "containers/actions/NetworkUse.h"
#include "containers/actions/VolumeUse.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::engine;

namespace {

// Runs the volume and network rules over recorded HTTP answers of Podman and Docker, with the same
// expectations for both. This function returns the part of a recording after its headers, and the
// fixture below parses it into the containers, volumes, networks and sizes that the tests pass on.
// A file that cannot be opened gives an empty body. The blank line is looked for as CRLF CRLF, so
// the recordings must keep those line ends.
QByteArray body(const QString& engine, const QString& name) {
    QFile file(QStringLiteral(TOVRA_SOURCE_DIR "/tests/containers/engine/fixtures/") + engine + "/" + name +
               ".http");
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = file.readAll();
    return all.mid(all.indexOf("\r\n\r\n") + 4);
}

// GoogleTest sets the parameter before it constructs the fixture, so the member initialisers can
// use it. Each test gets freshly parsed lists and may reorder them.
class ResourceUse : public ::testing::TestWithParam<QString> {
protected:
    QList<ContainerAttachment> containers =
        ContainerAttachment::listFromJson(body(GetParam(), "containers_json_attached"));
    QList<DockerVolume> volumes = DockerVolume::listFromJson(body(GetParam(), "volumes_json"));
    QList<DockerNetwork> networks = DockerNetwork::listFromJson(body(GetParam(), "networks_json"));
    VolumeSizes sizes = VolumeSizes::fromJson(body(GetParam(), "system_df"));

    // The name must be in the recording, as the search result is dereferenced without a check. The
    // reference points into the fixture's list.
    const DockerNetwork& network(const QString& name) const {
        return *std::find_if(networks.cbegin(), networks.cend(),
                             [&](const auto& n) { return n.name == name; });
    }
};

TEST_P(ResourceUse, VolumeUsersRunningOrNotAndTheUnusedOnes) {
    EXPECT_EQ(VolumeUse::users("tovra-fx-data", containers), QStringList({"tovra-fx-idle", "tovra-fx-web"}));
    EXPECT_TRUE(VolumeUse::users("tovra-fx-spare", containers).isEmpty());
    const QList<DockerVolume> unused = VolumeUse::unused(volumes, containers);
    ASSERT_EQ(unused.size(), 1);
    EXPECT_EQ(unused[0].name, "tovra-fx-spare");
    EXPECT_EQ(VolumeUse::totalSize(volumes, sizes), 300000);
    // Without any sizes the total is unknown, which is kept apart from a total of 0.
    EXPECT_EQ(VolumeUse::totalSize(volumes, {}), std::nullopt);
    VolumeUse::sort(volumes);
    EXPECT_EQ(volumes[0].name, "tovra-fx-data");
    EXPECT_TRUE(volumes[2].isAnonymous()); // anonymous ones last
}

TEST_P(ResourceUse, NetworkMembersWithAddressesAndNeverAPredefinedOneAsUnused) {
    const QList<NetworkUse::Member> members =
        NetworkUse::members(network("tovra-fx-net"), networks, containers);
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(members[0].container, "tovra-fx-web");
    // Only the subnet and the prefix length are compared, so the recordings may differ in the host
    // part.
    EXPECT_TRUE(members[0].address.startsWith("10.231.7.")) << members[0].address.toStdString();
    EXPECT_TRUE(members[0].address.endsWith("/24"));
    // Podman's default network is "podman" in a container's settings and "bridge" in the list.
    EXPECT_EQ(NetworkUse::members(network("bridge"), networks, containers),
              (QList<NetworkUse::Member>{{"tovra-fx-idle", ""}}));
    // The predefined networks stay out of this list even when no container has joined them.
    const QList<DockerNetwork> unused = NetworkUse::unused(networks, containers);
    ASSERT_EQ(unused.size(), 1);
    EXPECT_EQ(unused[0].name, "tovra-fx-spare");
    EXPECT_EQ(NetworkUse::subnetText(network("tovra-fx-net")), "10.231.7.0/24 via 10.231.7.1");
    // By name: Podman takes a DELETE by id of a network in use as done (204) and keeps it.
    EXPECT_EQ(NetworkUse::removalPath(network("tovra-fx-net")), "/networks/tovra-fx-net");
}

// The engine's name becomes the end of the test's name, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Engines, ResourceUse, ::testing::Values(QString("podman"), QString("docker")),
                         [](const auto& info) { return info.param.toStdString(); });

TEST(ResourceUse, RemovalPathsEscapeTheName) {
    // The slashes become %2F, so the name stays one path segment. Unescaped, "a b/../c" could
    // resolve to /volumes/c, a different volume.
    EXPECT_EQ(VolumeUse::removalPath("a b/../c"), "/volumes/a%20b%2F..%2Fc");
}

} // namespace
