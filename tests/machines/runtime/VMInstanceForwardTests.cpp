// Forwards of one machine: what the instance checks before asking its run, and what it keeps in the
// machine's record, driven through a fake back end.
#include "FakeBackend.h"
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/MachineLock.h"
#include "machines/runtime/VMInstance.h"

#include <gtest/gtest.h>

using namespace tovra::machines;
using namespace tovra::machines::test;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

// Drives adding and removing port forwards through a VMInstance on a fake back end. After most
// steps the tests compare the text given to the callback, the forwards in the instance's config
// and the forwards read back from disk. The fixture saves the record in a temporary folder and
// builds the instance from an equal copy, so memory and disk start out the same. Runs wait in the
// starting state until a test completes the start by hand. An empty callback text means success; a
// refusal carries its reason and must leave the forwards as they were.
VMConfig record() {
    VMConfig config;
    config.id = QStringLiteral("web");
    config.name = QStringLiteral("Web");
    config.cpus = 1;
    config.memoryMB = 512;
    config.diskGB = 4;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.image = QStringLiteral("debian-13");
    config.user = QStringLiteral("dev");
    config.created = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    // The guest port comes first: {5432, 15432} is local port 15432 leading to guest port 5432.
    config.forwards = {{5432, 15432}};
    return config;
}

struct Fixture {
    TempDir home;
    ScopedEnv vms{"TOVRA_VMS_DIR", QFile::encodeName(home.filePath("vms"))};
    FakeScheduler clock;
    FakeBackends backends;
    std::unique_ptr<VMInstance> instance;

    Fixture() {
        backends.behaviour.autoStart = false;
        VMLibrary::save(record());
        // The machine's lock takes its disk too.
        home.write("vms/web/disk.img", {});
        instance = std::make_unique<VMInstance>(record(), backends.factory(), clock);
    }
    FakeBackend* run() const { return backends.last(QStringLiteral("web")); }
    void toRunning() {
        instance->start();
        run()->completeStart();
    }
    // What `done` was called with; "<none>" when it was not called.
    QString add(const PortForward& forward) {
        QString said = QStringLiteral("<none>");
        instance->addForward(forward, [&](const QString& error) { said = error; });
        return said;
    }
    QString remove(const PortForward& forward) {
        QString said = QStringLiteral("<none>");
        instance->removeForward(forward, [&](const QString& error) { said = error; });
        return said;
    }
    QList<PortForward> onDisk() const {
        const auto all = VMLibrary::all();
        return all.isEmpty() ? QList<PortForward>{{0, 0}} : all.first().forwards;
    }
};

} // namespace

TEST(VMInstanceForwards, AddedWhileRunningIsOpenedAndKeptInTheRecord) {
    Fixture f;
    f.toRunning();
    EXPECT_EQ(f.add({80, 8080}), "");
    EXPECT_EQ(f.run()->calls.last(), "addForward 127.0.0.1:8080 → 80");
    const QList<PortForward> both{{5432, 15432}, {80, 8080}};
    EXPECT_EQ(f.instance->config().forwards, both);
    EXPECT_EQ(f.onDisk(), both);
}

TEST(VMInstanceForwards, RefusedWithTheReasonAndNothingKept) {
    struct Case {
        const char* name;
        bool running;
        QString runFails; // the run's own refusal
        PortForward forward;
        QString said;
    };
    const Case cases[] = {
        {"not running", false, {}, {80, 8080}, "Web is not running: start it to forward a port"},
        {"the local port forwards already",
         true,
         {},
         {80, 15432},
         "Port 15432 already forwards to the guest's port 5432"},
        {"the guest port is forwarded already",
         true,
         {},
         {5432, 9999},
         "The guest's port 5432 is already forwarded to port 15432"},
        {"port zero", true, {}, {0, 8080}, "A port is a number from 1 to 65535"},
        {"the run refuses (port in use)",
         true,
         "Port 8080 is already in use on this computer",
         {80, 8080},
         "Port 8080 is already in use on this computer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Set before the start, because the run is made then and takes its behaviour from here.
        f.backends.behaviour.forwardError = c.runFails;
        if (c.running) f.toRunning();
        EXPECT_EQ(f.add(c.forward), c.said);
        // A fresh record() is the reference: it holds the single forward the fixture began with.
        EXPECT_EQ(f.instance->config().forwards, record().forwards);
        EXPECT_EQ(f.onDisk(), record().forwards);
    }
}

TEST(VMInstanceForwards, RemovedFromTheRunningRunOrFromAStoppedMachinesRecord) {
    {
        Fixture f;
        f.toRunning();
        EXPECT_EQ(f.remove({5432, 15432}), "");
        EXPECT_EQ(f.run()->calls.last(), "removeForward 127.0.0.1:15432 → 5432");
        EXPECT_TRUE(f.instance->config().forwards.isEmpty());
        EXPECT_TRUE(f.onDisk().isEmpty());
    }
    {
        // Stopped: nothing runs to ask; a forward whose port is taken for good can still go.
        Fixture f;
        EXPECT_EQ(f.remove({5432, 15432}), "");
        EXPECT_TRUE(f.onDisk().isEmpty());
    }
    {
        // Starting: the run is not ready to be asked, and the record must match what it opens.
        Fixture f;
        f.instance->start();
        EXPECT_EQ(f.remove({5432, 15432}), "Web is starting or stopping: try again once it has");
        EXPECT_EQ(f.onDisk(), record().forwards);
    }
    {
        Fixture f;
        f.toRunning();
        EXPECT_EQ(f.remove({80, 8080}), "Port 8080 is not forwarded");
        f.backends.behaviour.forwardError = "QEMU could not change the forward of port 15432: no";
        // The run already exists at this point, so the refusal is set on it directly as well as on
        // the behaviour for later runs.
        f.run()->behaviour.forwardError = f.backends.behaviour.forwardError;
        EXPECT_EQ(f.remove({5432, 15432}), f.backends.behaviour.forwardError);
        EXPECT_EQ(f.onDisk(), record().forwards);
    }
}

TEST(VMInstanceForwards, TheNextRunStartsWithTheKeptForwards) {
    Fixture f;
    QList<QList<PortForward>> started;
    const BackendFactory fakes = f.backends.factory();
    f.instance = std::make_unique<VMInstance>(
        record(),
        [&](const VMConfig& config) {
            // Notes the forwards in the config handed over for each run, then lets the ordinary
            // fake factory make the back end, so f.run() still finds it.
            started.append(config.forwards);
            return fakes(config);
        },
        f.clock);
    f.toRunning();
    ASSERT_EQ(f.add({80, 8080}), "");
    f.run()->guestPowersOff();
    f.toRunning();
    ASSERT_EQ(started.size(), 2);
    // The instance was built with one forward, so the second pair can only have come from the
    // config that addForward changed during the first run.
    EXPECT_EQ(started[1], (QList<PortForward>{{5432, 15432}, {80, 8080}}));
}

// Every change to the record is made under the machine's lock from the record on disk: an operation
// holding the machine (a restore in tovra) refuses it in the lock's words and nothing is written,
// and a record another program changed meanwhile is never overwritten with the one read earlier.
TEST(VMInstanceForwards, ChangesTakeTheMachinesLockAndStartFromTheRecordOnDisk) {
    const QString underWay = QStringLiteral("Another operation on Web is under way.");
    {
        // Stopped: the record alone would change.
        Fixture f;
        const MachineLock operation(f.home.filePath("vms/web"), QStringLiteral("Web"));
        EXPECT_EQ(f.remove({5432, 15432}), underWay);
        EXPECT_EQ(f.onDisk(), record().forwards);
        EXPECT_EQ(f.instance->config().forwards, record().forwards);
    }
    {
        // Running: opened in the run, then closed again since it could not be kept.
        Fixture f;
        f.toRunning();
        const MachineLock operation =
            MachineLock::folderOnly(f.home.filePath("vms/web"), QStringLiteral("Web"));
        EXPECT_EQ(f.add({80, 8080}), underWay);
        EXPECT_EQ(f.run()->calls.last(), "removeForward 127.0.0.1:8080 → 80");
        EXPECT_TRUE(f.run()->forwards.isEmpty());
        EXPECT_EQ(f.onDisk(), record().forwards);
    }
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        Fixture f;
        if (running) f.toRunning();
        // A restore in tovra put another record in place after this instance read its own.
        VMConfig restored = record();
        restored.cpus = 4;
        restored.forwards = {{5432, 15432}, {22, 10022}};
        VMLibrary::save(restored);
        if (running) {
            EXPECT_EQ(f.add({80, 8080}), "");
        } else {
            EXPECT_EQ(f.remove({5432, 15432}), "");
        }
        const QList<PortForward> expected = running
                                                ? QList<PortForward>{{5432, 15432}, {22, 10022}, {80, 8080}}
                                                : QList<PortForward>{{22, 10022}};
        ASSERT_EQ(VMLibrary::all().size(), 1);
        EXPECT_EQ(VMLibrary::all().first().cpus, 4);
        EXPECT_EQ(f.onDisk(), expected);
        EXPECT_EQ(f.instance->config().forwards, expected);
    }
}
