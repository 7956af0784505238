// The control socket as the tovra command uses it: requests and answers over a real Unix socket,
// against the fake back ends, and the refusal of a peer that runs as another user.
#include "machines/app/ControlServer.h"
#include "machines/library/ControlChannel.h"
#include "support/MachinesFixture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <unistd.h>

namespace tovra::machines::test {
namespace {

// Tests talk to a server living in their own thread, so each wait for it has to keep the event
// loop turning. The path is built from the base's home, which exists before this struct's own
// members are initialised.
struct ControlFixture : MachinesWindow {
    int shown = 0;
    std::unique_ptr<ControlServer> server;
    QString path = home.filePath("control.sock");

    // Only a peer running as this user id gets answers. A failed listen ends this function, not
    // the calling test, because ASSERT_TRUE merely returns from the function it stands in.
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
        // The buffer is tried before each wait, so an answer arriving in several pieces is put
        // together over several rounds and returned as soon as it is whole.
        while (true) {
            if (auto answer = ControlChannel::takeMessage(buffer)) return answer;
            if (!QTest::qWaitFor([&] { return socket.bytesAvailable() > 0 || socket.state() != QLocalSocket::ConnectedState; }, 2000))
                return std::nullopt;
            // The wait also ends on a disconnect. Bytes still unread are taken first, so an answer
            // sent just before the close is kept; with none left, the server closed without
            // completing one.
            if (socket.bytesAvailable() == 0) return std::nullopt;
            buffer += socket.readAll();
        }
    }
};

TEST(ControlServer, ListsStartsStopsAndShowsForItsOwnUser) {
    ControlFixture f;
    f.add("alpha");
    f.serve(::getuid());
    // Qt reports the current user's rights as User flags beside the Owner ones, so those are
    // masked out. What remains must be exactly owner read and write: a group, other or execute bit
    // fails the comparison.
    EXPECT_EQ(QFileInfo(f.path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner);

    // The order matters, as the steps share one machine: each repeated start or stop must succeed
    // and leave the state as it was. A request without an id is looked up as an empty one, hence
    // the error ending in a space.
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
    // The table leaves alpha stopped, so it is started again for the list to have a running
    // machine to report.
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

TEST(ControlServer, AnotherUsersConnectionIsClosedUnanswered) {
    ControlFixture f;
    f.add("alpha");
    // The server is told its user is someone else: this test's own connection is then that other user's.
    f.serve(::getuid() + 1);
    EXPECT_FALSE(f.ask({{"command", "start"}, {"id", "alpha"}}));
    EXPECT_FALSE(f.ask({{"command", "open"}}));
    // Being unanswered is not enough: the start must not have reached the machine, nor the open
    // the callback that counts in shown.
    EXPECT_EQ(f.vm("alpha")->state().kind, VMState::Kind::stopped);
    EXPECT_EQ(f.shown, 0);
}

} // namespace
} // namespace tovra::machines::test
