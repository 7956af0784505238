// The window without an engine: what shows, and that the first layout uses the shown controls' sizes.
#include "TempDir.h"
#include "containers/window/ContainersApp.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

TEST(ContainersAppChrome, DisconnectedWindowIsLaidOutWhenFirstShown) {
    TempDir settings, nowhere;
    ScopedEnv config("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    ScopedEnv host("DOCKER_HOST", ("unix://" + nowhere.filePath("engine.sock")).toUtf8());
    ScopedEnv runtime("XDG_RUNTIME_DIR", nowhere.path().toUtf8());
    ScopedEnv home("HOME", nowhere.path().toUtf8());
    ContainersApp app(Tab::containers);
    if (app.client())
        GTEST_SKIP() << "an engine socket exists at a standard place: "
                     << app.client()->socketPath().toStdString();

    app.view()->resize(920, 560);
    app.view()->show();
    QTest::qWait(50);
    EXPECT_FALSE(app.isConnected());
    EXPECT_EQ(app.summary()->text(), "Not connected");
    EXPECT_EQ(app.emptyLabel()->text(),
              "Docker isn't running (no Docker socket found). Start Docker Desktop, Colima, "
              "OrbStack or Podman and this connects by itself.");
    // A 920-wide window: an 880-wide column from x 20, the document as wide as the view.
    EXPECT_EQ(app.summary()->geometry(), QRect(20, app.summary()->y(), 880, 18));
    EXPECT_EQ(app.emptyLabel()->geometry().width(), 880);
    EXPECT_GE(app.heading()->width(), app.heading()->sizeHint().width());
    EXPECT_EQ(app.scroll()->widget()->width(), app.scroll()->viewport()->width());
    EXPECT_EQ(app.tabs()->geometry().right(), 20 + 880 - 1);
    EXPECT_TRUE(app.tabs()->isVisible());
    EXPECT_FALSE(app.tabs()->isEnabled());
    EXPECT_EQ(app.startDockerButton()->isVisible(), QDir("/opt/docker-desktop").exists());
    EXPECT_TRUE(app.rows().isEmpty());
}
