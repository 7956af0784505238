// Real mouse clicks on the containers window, with rows listed from a real engine: the X server
// (Xvfb) decides which widget is under the pointer, as it does for a user. Run under xvfb-run on the
// xcb platform; xdotool moves the pointer and clicks.
#include "EngineCommands.h"
#include "RealEngine.h"
#include "TempDir.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "shared/ui/FlippedView.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;
namespace Engine = tovra::test::EngineCommands;

namespace {

// A click of the first button at a point of the screen.
void click(const QPoint& global) {
    const int status = QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(global.x()),
                                                      QString::number(global.y()), "click", "1"});
    ASSERT_EQ(status, 0) << "xdotool failed";
}

} // namespace

TEST(RealClicks, TabsAndShowStoppedAnswerTheMouseWithRowsListed) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing (scripts/setup)";
    EngineUse podman("podman");
    if (podman.start().outcome == RealEngine::Outcome::unavailable)
        GTEST_SKIP() << podman.start().message.toStdString();
    ASSERT_TRUE(podman.isRunning()) << podman.start().message.toStdString();
    TempDir settings;
    ScopedEnv config("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    ScopedEnv host("DOCKER_HOST", ("unix://" + podman.socketPath()).toUtf8());
    const QString name = Engine::uniqueName("h6click");
    ASSERT_EQ(
        Engine::cli(podman.socketPath(), {"run", "-d", "--name", name, "tovra-busybox", "sleep", "600"}), 0);
    const auto remove = qScopeGuard([&] { Engine::cli(podman.socketPath(), {"rm", "-f", name}); });

    ContainersApp app(Tab::containers);
    app.view()->resize(1000, 700);
    app.view()->move(0, 0);
    app.view()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.view()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.connection().isConnected() && !app.rowList().isEmpty(); }, 30000));
    QTest::qWait(200); // the window manager-less server maps the window at its place

    const ContainersWindowView& window = app.window();
    QTabBar* tabs = window.tabs();
    click(tabs->mapToGlobal(tabs->tabRect(1).center()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.tab() == Tab::images; }, 5000)) << "the Images tab ignored the click";
    click(tabs->mapToGlobal(tabs->tabRect(0).center()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.tab() == Tab::containers; }, 5000))
        << "the Containers tab ignored the click";

    // Ticked, then unticked again: the rows shown by the first click must not cover the box.
    QCheckBox* box = window.stoppedToggle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->isVisible(); }, 5000));
    for (const bool expected : {true, false}) {
        click(box->mapToGlobal(QPoint(8, box->height() / 2)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return box->isChecked() == expected; }, 5000))
            << "Show stopped did not become " << expected;
    }
}
