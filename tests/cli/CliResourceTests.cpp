// `tovra inspect`, `tovra volumes` and `tovra networks` against real Podman and Docker: what they print
// is what the engine says (sizes from its disk usage, users and addresses from its containers), and
// every refusal is the engine's own message.
#include "TovraProcess.h"
#include "containers/engine/ContainerDetails.h"
#include "containers/engine/DockerVolume.h"
#include "support/RealEngineFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace tovra::test;
using tovra::engine::ContainerDetails;

namespace {

// Drives the built program as a child process against a running engine and compares its output,
// exit status and side effects with what that engine reports. SetUp points the program at the
// engine's socket before any run, so the program and scratch() work on the same volumes, networks
// and containers. The helpers create those objects and note them in two lists, which TearDown
// works through in order of dependence. Expected values are either fixed by the test, such as a
// memory limit, or read back from the engine, such as an address.
class CliResources : public RealEngineTest {
protected:
    void SetUp() override {
        RealEngineTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here before the socket path is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The process wrapper drops any inherited DOCKER_HOST, so without this line the program
        // would choose an engine by itself.
        m_tovra.env().insert("DOCKER_HOST", "unix://" + socketPath());
    }
    // Each removal has its own try, so one that throws does not keep the rest from running. The
    // base TearDown comes last because the loops still need scratch().
    void TearDown() override {
        // The containers go first (the scratch's own removal), then what they used.
        for (const QString& name : std::as_const(m_containers))
            try {
                scratch().removeContainer(name);
            } catch (...) {
            }
        for (const QString& path : std::as_const(m_cleanup))
            try {
                // The answer is not checked: a prune in the test may already have removed this
                // object.
                scratch().call("DELETE", path);
            } catch (...) {
            }
        RealEngineTest::TearDown();
    }

    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. The
    // path is noted even when the creation fails.
    QString createVolume(const QString& name) {
        const auto answer =
            scratch().call("POST", "/volumes/create", QJsonDocument(QJsonObject{{"Name", name}}).toJson());
        EXPECT_TRUE(answer.isSuccess()) << answer.errorMessage().toStdString();
        // Volumes are put in front and networks at the end, so volumes a and b and network n are
        // deleted as b, a, n.
        m_cleanup.prepend("/volumes/" + name);
        return name;
    }
    QString createNetwork(const QString& name) {
        const auto answer =
            scratch().call("POST", "/networks/create", QJsonDocument(QJsonObject{{"Name", name}}).toJson());
        EXPECT_TRUE(answer.isSuccess()) << answer.errorMessage().toStdString();
        m_cleanup.append("/networks/" + name);
        return name;
    }
    // The objects of --json output, by their "name".
    static QHash<QString, QJsonObject> byName(const QString& out) {
        QHash<QString, QJsonObject> objects;
        // The program prints one JSON object per line, not an array, so each line is parsed by
        // itself.
        for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            // A line that is not a JSON object ends up under the empty name, and a repeated name
            // replaces the earlier object.
            objects.insert(object.value("name").toString(), object);
        }
        return objects;
    }

    // Creates and starts a container. Its name is noted between the two steps, so a container that
    // fails to start is still removed by TearDown.
    QString container(const QString& prefix, const QJsonObject& config) {
        const QString name = scratch().uniqueName(prefix);
        scratch().createContainer(name, config);
        m_containers << name;
        scratch().startContainer(name);
        return name;
    }

    TovraProcess m_tovra;
    QStringList m_containers;
    QStringList m_cleanup; // DELETE paths, containers' volumes first
};

TEST_P(CliResources, VolumesShowUsersAndTheEnginesSizesAndPruneTakesOnlyTheUnused) {
    const QString used = createVolume(scratch().uniqueName("h35-used"));
    const QString spare = createVolume(scratch().uniqueName("h35-spare"));
    // Binds only the first volume, which leaves the other one unused. The sleep keeps the
    // container running through all the checks, and SIGKILL ends it at once, where a container's
    // first process would ignore a SIGTERM it has no handler for.
    const QString user = container(
        "h35-user",
        QJsonObject{{"Cmd", QJsonArray{"sh", "-c", "head -c 300000 /dev/zero >/v/fill; sleep 3600"}},
                    {"StopSignal", "SIGKILL"},
                    {"HostConfig", QJsonObject{{"Binds", QJsonArray{used + ":/v"}}}}});
    // The fill is written by the container's first command: wait until the engine counts it.
    const auto engineSize = [&]() -> std::optional<qint64> {
        // Asks the engine anew on each call. A volume without a known size gives nullopt, which
        // does not equal 300000, so the wait below goes on.
        return tovra::engine::VolumeSizes::fromJson(scratch().call("GET", "/system/df").body).of(used);
    };
    // Waits for the exact byte count, so a half-written file does not pass.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engineSize() == 300000; }, 15000));

    const TovraRun list = m_tovra.run({"volumes", "--json"});
    ASSERT_EQ(list.status, 0) << list.err.toStdString();
    const auto volumes = byName(list.out);
    ASSERT_TRUE(volumes.contains(used) && volumes.contains(spare)) << list.out.toStdString();
    EXPECT_EQ(volumes[used]["usedBy"].toArray(), QJsonArray{user});
    // A missing size would read as 0 here and fail against the engine's 300000.
    EXPECT_EQ(volumes[used]["size"].toInteger(), *engineSize());
    EXPECT_FALSE(volumes[used]["anonymous"].toBool());
    EXPECT_EQ(volumes[spare]["usedBy"].toArray(), QJsonArray());

    const TovraRun table = m_tovra.run({"volumes", "ls"});
    EXPECT_EQ(table.status, 0);
    // Sizes are in decimal units, so 300000 bytes read as 300 KB. The columns are padded, hence
    // any number of spaces between them.
    EXPECT_TRUE(
        table.out.contains(QRegularExpression(QRegularExpression::escape(used) + " +local +300 KB +" + user)))
        << table.out.toStdString();

    // In use: refused in the engine's words, its users named.
    const TovraRun refused = m_tovra.run({"volumes", "rm", used});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.startsWith("tovra: " + used + ": ")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("(used by " + user + ")")) << refused.err.toStdString();
    EXPECT_FALSE(refused.err.contains("Docker returned HTTP"));

    // Not on a terminal and without --force: nothing goes.
    const TovraRun asked = m_tovra.run({"volumes", "prune"});
    // The child's standard input is closed without data, so no confirmation can arrive. Status 2
    // sets this case apart from the 1 of an engine's refusal.
    EXPECT_EQ(asked.status, 2) << asked.err.toStdString();
    EXPECT_EQ(scratch().call("GET", "/volumes/" + spare).status, 200);

    const TovraRun pruned = m_tovra.run({"volumes", "prune", "--force", "-q"});
    EXPECT_EQ(pruned.status, 0) << pruned.err.toStdString();
    // Whole lines are compared, and other unused volumes on the engine may be listed too, so the
    // test does not expect an exact list.
    EXPECT_TRUE(pruned.out.split('\n').contains(spare)) << pruned.out.toStdString();
    EXPECT_FALSE(pruned.out.split('\n').contains(used));
    EXPECT_EQ(scratch().call("GET", "/volumes/" + spare).status, 404);
    EXPECT_EQ(scratch().call("GET", "/volumes/" + used).status, 200);
}

TEST_P(CliResources, NetworksShowAddressesAndNeverOfferThePredefinedOnes) {
    const QString joined = createNetwork(scratch().uniqueName("h35-net"));
    const QString spare = createNetwork(scratch().uniqueName("h35-spare-net"));
    const QString member =
        container("h35-member", QJsonObject{{"Cmd", QJsonArray{"sleep", "3600"}},
                                            {"StopSignal", "SIGKILL"},
                                            {"HostConfig", QJsonObject{{"NetworkMode", joined}}}});
    // The engine picks the address when the container starts, so the expected value is read from
    // the running container.
    const ContainerDetails details =
        ContainerDetails::fromJson(scratch().call("GET", "/containers/" + member + "/json").body);
    // Has to stop the test on failure, since the first network is indexed below.
    ASSERT_EQ(details.networks.size(), 1);

    const TovraRun list = m_tovra.run({"networks", "ls", "--json"});
    ASSERT_EQ(list.status, 0) << list.err.toStdString();
    const auto networks = byName(list.out);
    ASSERT_TRUE(networks.contains(joined) && networks.contains(spare) && networks.contains("bridge"))
        << list.out.toStdString();
    EXPECT_EQ(networks[joined]["containers"].toArray(),
              (QJsonArray{QJsonObject{{"name", member},
                                      {"address", details.networks[0].ipAddress + "/" +
                                                      QString::number(details.networks[0].prefixLength)}}}));
    // The network was created from a name alone, so driver and subnet are the engine's defaults.
    EXPECT_EQ(networks[joined]["driver"].toString(), "bridge");
    EXPECT_FALSE(networks[joined]["subnets"].toArray().isEmpty());
    EXPECT_TRUE(networks["bridge"]["predefined"].toBool());

    const TovraRun refused = m_tovra.run({"networks", "rm", joined});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.startsWith("tovra: " + joined + ": ")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("(used by " + member + ")")) << refused.err.toStdString();

    const TovraRun pruned = m_tovra.run({"networks", "prune", "--force", "-q"});
    EXPECT_EQ(pruned.status, 0) << pruned.err.toStdString();
    const QStringList removed = pruned.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(removed.contains(spare)) << pruned.out.toStdString();
    // The predefined names differ between the engines; one that this engine does not have simply
    // passes.
    for (const QString& name :
         {joined, QString("bridge"), QString("host"), QString("none"), QString("podman")})
        EXPECT_FALSE(removed.contains(name)) << name.toStdString();
    EXPECT_EQ(scratch().call("GET", "/networks/" + spare).status, 404);
}

TEST_P(CliResources, InspectPrintsTheEnginesFieldsWithCredentialsHidden) {
    // The limit is 64 * 1024 * 1024 = 67108864 bytes. One variable has a credential's name and the
    // other does not, so both treatments show in one container.
    const QString name =
        container("h35-inspect", QJsonObject{{"Env", QJsonArray{"DB_PASSWORD=hunter2", "MODE=prod"}},
                                             {"Labels", QJsonObject{{"tier", "front"}}},
                                             {"StopSignal", "SIGKILL"},
                                             {"Cmd", QJsonArray{"sleep", "3600"}},
                                             {"HostConfig", QJsonObject{{"Memory", 67108864}}}});
    const ContainerDetails details =
        ContainerDetails::fromJson(scratch().call("GET", "/containers/" + name + "/json").body);

    const TovraRun json = m_tovra.run({"inspect", name, "--json"});
    ASSERT_EQ(json.status, 0) << json.err.toStdString();
    const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(object["id"].toString(), details.id);
    EXPECT_EQ(object["state"].toString(), "running");
    EXPECT_EQ(object["command"].toArray(), QJsonArray({"sleep", "3600"}));
    EXPECT_EQ(object["image"]["id"].toString(), details.imageID);
    EXPECT_EQ(object["labels"]["tier"].toString(), "front");
    EXPECT_EQ(object["limits"]["memory"].toInteger(), 67108864);
    EXPECT_EQ(object["environment"]["MODE"].toString(), "prod");
    EXPECT_NE(object["environment"]["DB_PASSWORD"].toString(), "hunter2");
    // Searches the whole output, as the value must not turn up under another key either.
    EXPECT_FALSE(json.out.contains("hunter2"));

    const TovraRun text = m_tovra.run({"inspect", name});
    EXPECT_EQ(text.status, 0);
    // 67108864 bytes divided by 1000000 is 67.108864, shown as 67.1 MB.
    EXPECT_TRUE(text.out.contains(QRegularExpression("\n  Memory +67.1 MB\n"))) << text.out.toStdString();
    EXPECT_FALSE(text.out.contains("hunter2"));
    // The hint about hidden values goes to standard error, which keeps standard output to the
    // facts themselves.
    EXPECT_TRUE(text.err.contains("--show-secrets"));
    const TovraRun shown = m_tovra.run({"inspect", name, "--show-secrets"});
    EXPECT_TRUE(shown.out.contains(QRegularExpression("\n  DB_PASSWORD +hunter2\n")))
        << shown.out.toStdString();

    const TovraRun missing = m_tovra.run({"inspect", name + "-gone"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.startsWith("tovra: ")) << missing.err.toStdString();
    EXPECT_TRUE(missing.err.contains(name + "-gone"));
}

// A TEST_P body runs only through an instantiation, so a new test in this suite needs no
// registration of its own.
TOVRA_INSTANTIATE_FOR_ENGINES(CliResources);

} // namespace
