// The Engine menu against real engines: Podman and Docker side by side (named by Docker contexts, as
// a user's CLI names them), one killed, switching back and forth, and an ssh:// context served by
// the project's throwaway SSH server.
#include "RealEngine.h"
#include "RemoteEngine.h"
#include "TempDir.h"
#include "containers/engine/EngineCatalog.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/EngineMenu.h"
#include "shared/core/ProgramState.h"
#include "shared/ui/FlippedView.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

namespace {

QByteArray meta(const QString& name, const QString& host) {
    return QStringLiteral(R"({"Name":"%1","Endpoints":{"docker":{"Host":"%2"}}})").arg(name, host).toUtf8();
}

QAction* item(QMenu& menu, const QString& startsWith) {
    for (QAction* action : menu.actions())
        if (action->text().startsWith(startsWith)) return action;
    return nullptr;
}

} // namespace

TEST(EngineMenu, ListsBothEnginesWithLiveDotsSwitchesAndRemembersTheChoice) {
    // Docker is killed and started again below: nobody else may use it meanwhile.
    EngineUse podman("podman");
    EngineUse docker("docker", EngineUseLock::Mode::exclusive);
    for (const EngineUse* use : {&podman, &docker})
        if (use->start().outcome == RealEngine::Outcome::unavailable)
            GTEST_SKIP() << use->start().message.toStdString();
    ASSERT_TRUE(podman.isRunning()) << podman.start().message.toStdString();
    ASSERT_TRUE(docker.isRunning()) << docker.start().message.toStdString();
    QString message;
    const auto remote = RemoteEngine::start("podman", &message);
    ASSERT_TRUE(remote) << message.toStdString();

    TempDir home, state, settings;
    home.write(".docker/contexts/meta/a/meta.json", meta("pod", "unix://" + podman.socketPath()));
    home.write(".docker/contexts/meta/b/meta.json", meta("dock", "unix://" + docker.socketPath()));
    home.write(".docker/contexts/meta/c/meta.json", meta("far", remote->url));
    ScopedEnv homeEnv("HOME", home.path().toUtf8());
    ScopedEnv stateEnv("XDG_STATE_HOME", state.path().toUtf8());
    ScopedEnv config("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    ScopedEnv noHost("DOCKER_HOST", std::nullopt);
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv path("PATH", (remote->sshBin + u':' + qEnvironmentVariable("PATH")).toUtf8());

    auto app = std::make_unique<ContainersApp>(Tab::containers);
    app->view()->resize(900, 600);
    app->view()->show();
    QMenu menu;
    auto engines = std::make_unique<EngineMenu>(&menu, &app->connection());
    const QString pod = "unix://" + podman.socketPath(), dock = "unix://" + docker.socketPath();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engines->dotOf(pod) == "live" && engines->dotOf(dock) == "live"; }, 10000));
    ASSERT_NE(item(menu, "Docker context pod"), nullptr);
    ASSERT_NE(item(menu, "Docker context dock"), nullptr);
    ASSERT_NE(item(menu, "Docker context far"), nullptr);
    EXPECT_EQ(engines->dotOf(remote->url), "unknown") << "an ssh:// engine is not dialled just to draw a dot";
    EXPECT_TRUE(item(menu, "Automatic")->isChecked());

    // Back and forth: each choice reconnects the window to that engine and is remembered.
    const struct {
        QString item, key;
    } choices[] = {{"Docker context dock", dock}, {"Docker context pod", pod}, {"Docker context dock", dock}};
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.item.toStdString());
        item(menu, choice.item)->trigger();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return app->connection().isConnected() && app->connection().endpoint() &&
                       engine::EngineCatalog::key(*app->connection().endpoint()) == choice.key;
            },
            15000));
        EXPECT_EQ(ProgramState::value(EngineConnection::chosenEngineKey).toString(), choice.key);
        EXPECT_TRUE(item(menu, choice.item)->isChecked());
    }

    // A new window starts on the remembered engine.
    engines.reset();
    app = std::make_unique<ContainersApp>(Tab::containers);
    app->view()->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->connection().isConnected(); }, 15000));
    EXPECT_EQ(engine::EngineCatalog::key(*app->connection().endpoint()), dock);

    // Docker dies: its dot turns red while Podman's stays green; the window does not wander off to
    // Podman by itself.
    QSignalSpy lost(&app->connection(), &EngineConnection::disconnected);
    ASSERT_TRUE(docker.kill(&message)) << message.toStdString();
    ASSERT_TRUE(lost.wait(30000));
    EngineMenu again(&menu, &app->connection());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return again.dotOf(dock) == "dead" && again.dotOf(pod) == "live"; }, 10000));
    QTest::qWait(3500);
    EXPECT_FALSE(app->connection().isConnected());
    ASSERT_TRUE(docker.restart(&message)) << message.toStdString();

    // The ssh:// context: chosen from the menu, reached through the SSH server.
    item(menu, "Docker context far")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->connection().isConnected(); }, 60000));
    EXPECT_TRUE(app->connection().endpoint()->isRemote());
    EXPECT_EQ(app->connection().endpoint()->displayText(), remote->url);

    // Automatic forgets the choice.
    item(menu, "Automatic")->trigger();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return ProgramState::value(EngineConnection::chosenEngineKey).isUndefined(); }, 5000));
}
