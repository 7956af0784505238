// The window without an engine: what shows, and that the first layout uses the shown controls' sizes.
#include "TempDir.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/ImagePull.h"
#include "containers/window/RowList.h"
#include "shared/ui/ElidedLabel.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

TEST(ContainersAppChrome, DisconnectedWindowIsLaidOutWhenFirstShown) {
    // `nowhere` stays empty, so the socket path given in DOCKER_HOST does not exist. The folders
    // are declared before the variables and the app, and so outlive both.
    TempDir settings, nowhere;
    ScopedEnv config("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    ScopedEnv host("DOCKER_HOST", ("unix://" + nowhere.filePath("engine.sock")).toUtf8());
    ScopedEnv runtime("XDG_RUNTIME_DIR", nowhere.path().toUtf8());
    ScopedEnv home("HOME", nowhere.path().toUtf8());
    ContainersApp app(Tab::containers);
    // The variables above cannot hide a socket at a fixed system path; with one present, the
    // disconnected state cannot be tested here.
    if (app.connection().client())
        GTEST_SKIP() << "an engine socket exists at a standard place: "
                     << app.connection().client()->socketPath().toStdString();

    const ContainersWindowView& window = app.window();
    app.view()->resize(920, 560);
    app.view()->show();
    // Gives the event loop 50 ms, so the checks below see the layout after the show and resize
    // events.
    QTest::qWait(50);
    EXPECT_FALSE(app.connection().isConnected());
    EXPECT_EQ(window.summary()->text(), "Not connected");
    EXPECT_EQ(
        window.emptyLabel()->text(),
        "Docker isn't running (no Docker socket found). Start Docker, Podman or Docker Desktop and this "
        "connects by itself.");
    // A 920-wide window: an 880-wide column from x 20, the document as wide as the view.
    EXPECT_EQ(window.summary()->geometry(), QRect(20, window.summary()->y(), 880, 18));
    // 920 less a margin of 20 on both sides leaves 880.
    EXPECT_EQ(window.emptyLabel()->geometry().width(), 880);
    EXPECT_GE(window.heading()->width(), window.heading()->sizeHint().width());
    EXPECT_EQ(window.scroll()->widget()->width(), window.scroll()->viewport()->width());
    // QRect::right() is left + width - 1, so the column's last pixel is 899, not 900.
    EXPECT_EQ(window.tabs()->geometry().right(), 20 + 880 - 1);
    EXPECT_TRUE(window.tabs()->isVisible());
    // The tabs stay in view without an engine but cannot be used.
    EXPECT_FALSE(window.tabs()->isEnabled());
    // Whether the button shows depends on the machine, so the expectation is computed from the
    // same folder instead of being fixed.
    EXPECT_EQ(window.startDockerButton()->isVisible(), QDir("/opt/docker-desktop").exists());
    EXPECT_TRUE(app.rowList().isEmpty());
}

TEST(ContainersAppChrome, LongSummaryIsCutAtTheTailAndWholeAgainWhenWide) {
    ContainersWindowView window(Tab::containers);
    window.root()->resize(920, 560);
    window.root()->show();
    // 8 times 39 characters plus 7 gives 319, far more than the summary's width can hold.
    const QString text = QString("A message long enough to need cutting: ").repeated(8) + "the end";
    window.setSummary(text, Qt::red);
    // text() keeps the whole message while shownText() is what fits, so callers comparing text()
    // are not affected by the cut.
    EXPECT_EQ(window.summary()->text(), text);
    const QString shown = window.summary()->shownText();
    EXPECT_TRUE(shown.endsWith(u'\u2026')) << shown.toStdString();
    EXPECT_LE(window.summary()->fontMetrics().horizontalAdvance(shown), window.summary()->width());

    // The window keeps its width; this text is short enough to be shown without an ellipsis.
    window.setSummary("3 running · 1 stopped · ~/.docker/run/docker.sock", Qt::gray);
    EXPECT_EQ(window.summary()->shownText(), "3 running · 1 stopped · ~/.docker/run/docker.sock");
}

// The pull's signals are emitted by hand, so no engine is needed. The checks follow without
// running the event loop, which means the app has to react within the emit itself.
TEST(ContainersAppPull, PulledNeverHidesAnErrorAlreadyShown) {
    TempDir settings, nowhere;
    ScopedEnv config("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    ScopedEnv host("DOCKER_HOST", ("unix://" + nowhere.filePath("engine.sock")).toUtf8());
    ContainersApp app(Tab::images);
    QLineEdit* field = app.window().pullField();

    // The engine's progress, then the stream's normal end: "Pulled", and the field is emptied.
    field->setText("redis:7");
    // The flag says whether the line is an error; false lets the normal end below replace it with
    // "Pulled".
    emit app.imagePull().progressed("Pulling redis:7… 50%  Downloading", false);
    emit app.imagePull().finished("redis:7", std::nullopt);
    EXPECT_EQ(app.message().value_or(""), "Pulled redis:7");
    EXPECT_FALSE(app.messageIsError());
    EXPECT_TRUE(field->text().isEmpty());

    // An error on the line when the stream ends normally (an "error" line, or any other failure
    // shown meanwhile) stays, and so does the typed reference.
    field->setText("redis:nope");
    emit app.imagePull().progressed("manifest unknown", true);
    // The same nullopt as in the first case: only the error flag of the line before makes the
    // outcome differ, so the end of a pull has to respect the message already shown.
    emit app.imagePull().finished("redis:nope", std::nullopt);
    EXPECT_EQ(app.message().value_or(""), "manifest unknown");
    EXPECT_TRUE(app.messageIsError());
    EXPECT_EQ(field->text(), "redis:nope");
    EXPECT_EQ(app.window().summary()->text(), "manifest unknown");

    // A failed request is shown as the error.
    emit app.imagePull().finished("redis:nope", QString("Docker returned HTTP 500"));
    // A new error does replace the older one; only the success text must give way.
    EXPECT_EQ(app.message().value_or(""), "Docker returned HTTP 500");
    EXPECT_TRUE(app.messageIsError());
    // The button can be used again after a failure, so the user can retry.
    EXPECT_TRUE(app.window().pullButton()->isEnabled());
}
