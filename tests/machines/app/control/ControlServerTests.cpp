// The control socket as the tovra command uses it: requests and answers over a real Unix socket,
// against the fake back ends, and the refusal of a peer that runs as another user.
#include "../support/MachinesFixture.h"
#include "machines/app/control/ControlServer.h"
#include "machines/console/ConsoleServer.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/ControlChannel.h"
#include "machines/library/records/MachineLock.h"
#include "machines/library/records/RunFiles.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <unistd.h>

namespace tovra::machines::test {
namespace {

struct ControlFixture : MachinesWindow {
    int shown = 0;
    std::unique_ptr<ControlServer> server;
    QString path = home.filePath("control.sock");

    void serve(uid_t allowed) {
        server = std::make_unique<ControlServer>(*manager, [this] { ++shown; }, allowed);
        QString error;
        ASSERT_TRUE(server->listen(path, &error)) << error.toStdString();
    }
    // One request on a fresh connection; none when the server closed it without an answer.
    std::optional<QJsonObject> ask(const QJsonObject& request) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(2000)) return std::nullopt;
        socket.write(ControlChannel::encode(request));
        QByteArray buffer;
        while (true) {
            if (auto answer = ControlChannel::takeMessage(buffer)) return answer;
            if (!QTest::qWaitFor([&] { return socket.bytesAvailable() > 0 || socket.state() != QLocalSocket::ConnectedState; }, 2000))
                return std::nullopt;
            if (socket.bytesAvailable() == 0) return std::nullopt;
            buffer += socket.readAll();
        }
    }
};

TEST(ControlServer, ListsStartsStopsAndShowsForItsOwnUser) {
    ControlFixture f;
    f.add("alpha");
    f.serve(::getuid());
    EXPECT_EQ(QFileInfo(f.path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner);

    const struct {
        QJsonObject request;
        bool ok;
        const char* error;
        std::optional<VMState::Kind> after;
    } steps[] = {
        {{{"command", "start"}, {"id", "alpha"}}, true, "", VMState::Kind::running},
        {{{"command", "start"}, {"id", "alpha"}}, true, "", VMState::Kind::running},
        {{{"command", "stop"}, {"id", "alpha"}}, true, "", VMState::Kind::stopped},
        {{{"command", "stop"}, {"id", "alpha"}}, true, "", VMState::Kind::stopped},
        {{{"command", "start"}, {"id", "ghost"}}, false, "no machine ghost", std::nullopt},
        {{{"command", "start"}}, false, "no machine ", std::nullopt},
        {{{"command", "reboot"}, {"id", "alpha"}}, false, "unknown request reboot", std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QJsonDocument(step.request).toJson(QJsonDocument::Compact).toStdString());
        const auto answer = f.ask(step.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("ok").toBool(), step.ok);
        EXPECT_EQ(answer->value("error").toString(), QString::fromUtf8(step.error));
        if (step.after) {
            EXPECT_TRUE(f.waitForState("alpha", *step.after)) << f.vm("alpha")->state().description().toStdString();
        }
    }
    ASSERT_TRUE(f.ask({{"command", "start"}, {"id", "alpha"}}));
    ASSERT_TRUE(f.waitForState("alpha", VMState::Kind::running));
    const auto list = f.ask({{"command", "list"}});
    ASSERT_TRUE(list);
    const QJsonArray machines = list->value("machines").toArray();
    ASSERT_EQ(machines.size(), 1);
    EXPECT_EQ(machines.at(0).toObject().value("id").toString(), "alpha");
    EXPECT_EQ(machines.at(0).toObject().value("state").toString(), "running");
    ASSERT_TRUE(f.ask({{"command", "stop"}, {"id", "alpha"}, {"force", true}}));
    EXPECT_TRUE(f.waitForState("alpha", VMState::Kind::stopped));

    EXPECT_EQ(f.ask({{"command", "open"}})->value("ok").toBool(), true);
    EXPECT_EQ(f.shown, 1);
}

TEST(ControlServer, StartsWithoutSavingChangesOnlyFromStopped) {
    ControlFixture f;
    f.add("alpha");
    f.serve(::getuid());
    ASSERT_TRUE(f.ask({{"command", "start"}, {"id", "alpha"}, {"discardChanges", true}}));
    ASSERT_TRUE(f.waitForState("alpha", VMState::Kind::running));
    EXPECT_TRUE(f.vm("alpha")->discardsChanges());
    const auto list = f.ask({{"command", "list"}});
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->value("machines").toArray().at(0).toObject().value("discardsChanges").toBool());
    // Asked again it is what it was asked to be: nothing to do.
    EXPECT_TRUE(f.ask({{"command", "start"}, {"id", "alpha"}, {"discardChanges", true}})->value("ok").toBool());
    // A start that means to keep its changes is no "already running" here: what this run writes goes.
    const auto saving = f.ask({{"command", "start"}, {"id", "alpha"}});
    ASSERT_TRUE(saving);
    EXPECT_FALSE(saving->value("ok").toBool());
    EXPECT_EQ(saving->value("error").toString(),
              "alpha is already running without saving changes: stop it, then start it again to keep what it "
              "writes.");
    EXPECT_TRUE(f.vm("alpha")->discardsChanges());

    ASSERT_TRUE(f.ask({{"command", "stop"}, {"id", "alpha"}, {"force", true}}));
    ASSERT_TRUE(f.waitForState("alpha", VMState::Kind::stopped));
    ASSERT_TRUE(f.ask({{"command", "start"}, {"id", "alpha"}}));
    ASSERT_TRUE(f.waitForState("alpha", VMState::Kind::running));
    EXPECT_FALSE(f.vm("alpha")->discardsChanges());
    // A run that keeps its changes can't turn into one that doesn't.
    const auto refused = f.ask({{"command", "start"}, {"id", "alpha"}, {"discardChanges", true}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->value("ok").toBool());
    EXPECT_EQ(refused->value("error").toString(), "alpha is running. Stop it first.");
}

// The record as it is on disk now.
VMConfig onDisk(const QString& id) {
    for (const VMConfig& config : VMLibrary::all())
        if (config.id == id) return config;
    return {};
}

TEST(ControlServer, ForwardsOpenOnARunningMachineAndLiveInTheRecordOfAStoppedOne) {
    ControlFixture f;
    f.add("alpha");
    f.serve(::getuid());
    const auto forward = [](int guest, int host) {
        return QJsonObject{{"command", "forward"}, {"id", "alpha"}, {"guestPort", guest}, {"hostPort", host}};
    };
    const auto unforward = [](int host) { return QJsonObject{{"command", "unforward"}, {"id", "alpha"}, {"hostPort", host}}; };
    using Forwards = QList<PortForward>;
    const struct {
        const char* step;
        QJsonObject request;
        const char* error; // "" when accepted
        Forwards kept;     // the record on disk afterwards
        Forwards open;     // in the fake run afterwards (when running)
    } stopped[] = {
        {"kept for the next start", forward(80, 18080), "", {{80, 18080}}, {}},
        {"local port taken", forward(81, 18080), "Port 18080 already forwards to the guest's port 80", {{80, 18080}}, {}},
        {"guest port taken", forward(80, 18081), "The guest's port 80 is already forwarded to port 18080", {{80, 18080}}, {}},
        {"no port", forward(0, 18081), "A port is a number from 1 to 65535", {{80, 18080}}, {}},
        {"out of range", forward(80, 70000), "A port is a number from 1 to 65535", {{80, 18080}}, {}},
        {"unknown local port", unforward(18099), "Port 18099 is not forwarded", {{80, 18080}}, {}},
        {"dropped", unforward(18080), "", {}, {}},
        {"kept again", forward(22, 18022), "", {{22, 18022}}, {}},
    };
    for (const auto& step : stopped) {
        SCOPED_TRACE(step.step);
        const auto answer = f.ask(step.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("ok").toBool(), QString(step.error).isEmpty());
        EXPECT_EQ(answer->value("error").toString(), QString::fromUtf8(step.error));
        EXPECT_EQ(onDisk("alpha").forwards, step.kept);
        EXPECT_EQ(f.vm("alpha")->config().forwards, step.kept);
    }

    ASSERT_TRUE(f.ask({{"command", "start"}, {"id", "alpha"}}));
    ASSERT_TRUE(f.waitForState("alpha", VMState::Kind::running));
    const struct {
        const char* step;
        QJsonObject request;
        const char* error;
        Forwards kept;
        Forwards open;
    } running[] = {
        {"opened at once", forward(8080, 18088), "", {{22, 18022}, {8080, 18088}}, {{8080, 18088}}},
        {"conflict", forward(8080, 18089), "The guest's port 8080 is already forwarded to port 18088", {{22, 18022}, {8080, 18088}}, {{8080, 18088}}},
        {"closed at once", unforward(18088), "", {{22, 18022}}, {}},
    };
    for (const auto& step : running) {
        SCOPED_TRACE(step.step);
        const auto answer = f.ask(step.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("error").toString(), QString::fromUtf8(step.error));
        EXPECT_EQ(onDisk("alpha").forwards, step.kept);
        EXPECT_EQ(f.backends.last("alpha")->forwards, step.open);
    }
    // QEMU's refusal is the answer, and nothing is kept.
    f.backends.last("alpha")->behaviour.forwardError = "Could not set up host forwarding rule";
    const auto refused = f.ask(forward(9000, 19000));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("error").toString(), "Could not set up host forwarding rule");
    EXPECT_EQ(onDisk("alpha").forwards, (Forwards{{22, 18022}}));
}

// The list names the forwards a run left out because another program held their local port, so
// that `tovra vm forwards` does not call them open.
TEST(ControlServer, TheListNamesTheForwardsARunLeftOut) {
    ControlFixture f;
    VMConfig record = machineRecord("alpha");
    record.forwards = {{8080, 18080}, {22, 18022}};
    VMLibrary::save(record);
    f.backends.behaviour.takenAtStart = {18080};
    f.serve(::getuid());
    const auto notOpen = [&] {
        const auto answer = f.ask({{"command", "list"}});
        return answer ? answer->value("machines").toArray().first().toObject().value("forwardsNotOpen").toArray()
                      : QJsonArray{-1};
    };
    EXPECT_EQ(notOpen(), QJsonArray()); // stopped: nothing is open or left out
    ASSERT_TRUE(f.ask({{"command", "start"}, {"id", "alpha"}}));
    ASSERT_TRUE(f.waitForState("alpha", VMState::Kind::running));
    EXPECT_EQ(notOpen(), QJsonArray{18080});
    // Moved to another port, it is open.
    ASSERT_TRUE(f.ask({{"command", "unforward"}, {"id", "alpha"}, {"hostPort", 18080}}));
    ASSERT_TRUE(f.ask({{"command", "forward"}, {"id", "alpha"}, {"guestPort", 8080}, {"hostPort", 18081}}));
    EXPECT_EQ(notOpen(), QJsonArray());
}

TEST(ControlServer, ReloadTakesAStoppedMachinesRecordAsItIsOnDisk) {
    ControlFixture f;
    f.add("alpha", 20);
    f.serve(::getuid());
    ASSERT_EQ(f.vm("alpha")->config().diskGB, 20);
    // Another program grew the disk under the machine's lock and saved the record.
    VMConfig grown = onDisk("alpha");
    grown.diskGB = 30;
    VMLibrary::save(grown);
    EXPECT_EQ(f.vm("alpha")->config().diskGB, 20);
    ASSERT_TRUE(f.ask({{"command", "reload"}, {"id", "alpha"}})->value("ok").toBool());
    EXPECT_EQ(f.vm("alpha")->config().diskGB, 30);
    // Without it a later change made here would have written the old size back.
    ASSERT_TRUE(f.ask({{"command", "forward"}, {"id", "alpha"}, {"guestPort", 80}, {"hostPort", 18080}})->value("ok").toBool());
    EXPECT_EQ(onDisk("alpha").diskGB, 30);
    EXPECT_EQ(f.ask({{"command", "reload"}, {"id", "ghost"}})->value("error").toString(), "no machine ghost");
}

// tovra's restore (or resize) holds the machine while the owner has its stopped record in memory: a
// forward asked for meanwhile is refused in the lock's words, never kept "for the next start" only to
// vanish under the restored record; once the restore is done, the change starts from its record.
TEST(ControlServer, ARecordChangeDuringAnOperationIsRefusedAndLaterStartsFromTheRecordOnDisk) {
    ControlFixture f;
    f.add("alpha");
    f.serve(::getuid());
    ASSERT_EQ(f.vm("alpha")->config().cpus, 2);
    VMConfig restored = onDisk("alpha");
    restored.cpus = 4;
    restored.forwards = {{22, 18022}};
    {
        const MachineLock restore(QDir(VMLibrary::directory()).filePath("alpha"), "alpha");
        for (const QJsonObject& request :
             {QJsonObject{{"command", "forward"}, {"id", "alpha"}, {"guestPort", 80}, {"hostPort", 18081}},
              QJsonObject{{"command", "unforward"}, {"id", "alpha"}, {"hostPort", 18022}}}) {
            SCOPED_TRACE(request.value("command").toString().toStdString());
            const auto answer = f.ask(request);
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->value("ok").toBool());
            EXPECT_EQ(answer->value("error").toString(), "Another operation on alpha is under way.");
        }
        EXPECT_TRUE(onDisk("alpha").forwards.isEmpty());
        VMLibrary::save(restored);
    }
    // No reload came: the change reads the record under the lock all the same.
    const auto answer =
        f.ask({{"command", "forward"}, {"id", "alpha"}, {"guestPort", 80}, {"hostPort", 18081}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("error").toString(), "");
    EXPECT_EQ(onDisk("alpha").cpus, 4);
    EXPECT_EQ(onDisk("alpha").forwards, (QList<PortForward>{{22, 18022}, {80, 18081}}));
    EXPECT_EQ(f.vm("alpha")->config(), onDisk("alpha"));
    // So does a removal, of a forward only the record on disk holds.
    restored = onDisk("alpha");
    restored.forwards.append({443, 18443});
    VMLibrary::save(restored);
    EXPECT_EQ(
        f.ask({{"command", "unforward"}, {"id", "alpha"}, {"hostPort", 18443}})->value("error").toString(),
        "");
    EXPECT_EQ(onDisk("alpha").forwards, (QList<PortForward>{{22, 18022}, {80, 18081}}));
}

// `tovra vm console` asks for the console: the owner serves it on its socket whether or not a window
// ever asked for it, the console's history first.
TEST(ControlServer, AConsoleAskedForIsServedOnItsSocket) {
    ControlFixture f;
    // Short enough for a socket's address.
    QTemporaryDir run(QStringLiteral("/tmp/r-XXXXXX"));
    const ScopedEnv runtime{"XDG_RUNTIME_DIR", QFile::encodeName(run.path())};
    f.add("consoled");
    f.serve(::getuid());
    ASSERT_TRUE(f.ask({{"command", "start"}, {"id", "consoled"}}));
    ASSERT_TRUE(f.waitForState("consoled", VMState::Kind::running));
    EXPECT_FALSE(QFileInfo::exists(RunFiles::consoleSocket("consoled")));

    const auto answer = f.ask({{"command", "console"}, {"id", "consoled"}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->value("ok").toBool()) << answer->value("error").toString().toStdString();
    EXPECT_EQ(answer->value("path").toString(), RunFiles::consoleSocket("consoled"));
    QLocalSocket client;
    client.connectToServer(RunFiles::consoleSocket("consoled"));
    ASSERT_TRUE(client.waitForConnected(2000));
    QByteArray seen;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (seen += client.readAll()).contains("dev login: "); }, 2000))
        << seen.toStdString();
    EXPECT_EQ(f.ask({{"command", "console"}, {"id", "ghost"}})->value("error").toString(),
              "no machine ghost");
    // Servers live as long as the application; this one holds a machine of the fixture's.
    delete ConsoleServer::server(f.vm("consoled"));
}

TEST(ControlServer, AnotherUsersConnectionIsClosedUnanswered) {
    ControlFixture f;
    f.add("alpha");
    // The server is told its user is someone else: this test's own connection is then that other user's.
    f.serve(::getuid() + 1);
    EXPECT_FALSE(f.ask({{"command", "start"}, {"id", "alpha"}}));
    EXPECT_FALSE(f.ask({{"command", "open"}}));
    EXPECT_EQ(f.vm("alpha")->state().kind, VMState::Kind::stopped);
    EXPECT_EQ(f.shown, 0);
}

} // namespace
} // namespace tovra::machines::test
