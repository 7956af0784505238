// The details pane against real engines: opened by a click on a row's name and by Space, it shows
// exactly what the engine's inspect answer says, keeps credentials hidden until clicked, follows a
// restart and says "Removed" when the container goes.
#include "EngineCommands.h"
#include "RealEngine.h"
#include "TempDir.h"
#include "support/WindowOnEngine.h"
#include "containers/actions/ContainerFacts.h"
#include "containers/engine/ContainerDetails.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "containers/window/details/DetailsPane.h"
#include "shared/ui/ElidedLabel.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

using namespace tovra;
using namespace tovra::test;
namespace Engine = tovra::test::EngineCommands;

// Stands in for the desktop's browser.
class DetailsUrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Qt calls this by its name as a string, through the meta-object, so it has to stay a slot
    // called "open" that takes one QUrl. Renaming it compiles but breaks the setUrlHandler call.
    void open(const QUrl& url) { urls << url; }
};

namespace {

// Cases share one order: record the name in `made`, start the container with the engine's own
// command line, then open the window and poll until the row shows up. Changes are made behind the
// window's back, so the pane has to learn of them from the engine.
class DetailsOnEngine : public WindowOnEngine {
protected:
    // Runs after a failed ASSERT too. The window goes first, so it is not still following
    // containers while they are removed. The exit code of `rm` is ignored because a case may
    // already have removed its container; a skipped case leaves `made` empty.
    void TearDown() override {
        controller.reset();
        for (const QString& name : std::as_const(made))
            Engine::cli(socket, {"rm", "-f", name});
    }

    ContainersApp& open() { return openWindow({1200, 800}); }

    // Null until the list has a container of that name, which is why callers poll it. The kind is
    // tested before containerAt(), so that is asked only about container entries. Cases look the
    // row up again after a wait.
    ContainerRowView* row(const QString& name) const {
        RowList& rows = controller->rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry)
            if (rows.entries()[entry].kind == RowModel::Row::Kind::container &&
                rows.containerAt(entry).name() == name)
                return qobject_cast<ContainerRowView*>(rows.rowView(entry));
        return nullptr;
    }

    // What the engine itself says, through the same decoder.
    engine::ContainerDetails inspect(const QString& name) const {
        const auto answer = Engine::call(socket, "GET", "/containers/" + name + "/json");
        // A fatal ASSERT cannot be used in a function that returns a value, so a wrong status is
        // recorded here and the body is still decoded.
        EXPECT_EQ(answer.status, 200);
        return engine::ContainerDetails::fromJson(answer.body);
    }

    // Names are added before `run`, so a container that was created but failed to start is removed
    // as well.
    QStringList made;
};

// A macro because both GTEST_SKIP and `return` must leave the test body itself; inside a helper
// function they would end only the helper. With an empty skipReason the case returns without being
// marked as skipped.
#define USE_ENGINE()                                                                                         \
    if (!useEngine()) {                                                                                      \
        if (!skipReason.isEmpty()) GTEST_SKIP() << skipReason.toStdString();                                 \
        return;                                                                                              \
    }

TEST_P(DetailsOnEngine, ShowsTheInspectAnswerAndHidesCredentialsUntilClicked) {
    USE_ENGINE();
    const QString name = Engine::uniqueName("h35details");
    made << name;
    ASSERT_EQ(
        Engine::cli(socket, {"run", "-d", "--stop-timeout", "1", "--name", name, "-e", "DB_PASSWORD=hunter2",
                             "-e", "APP_MODE=prod", "-p", "127.0.0.1::80", "--label", "tier=front",
                             "--memory", "64m", "tovra-busybox", "sleep", "600"}),
        0);
    ContainersApp& app = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(name) != nullptr; }, 10000));
    // Measured before the pane opens: the width must shrink with the pane and be exactly this
    // again after Escape.
    const int listWidth = app.rowList().width();

    ContainerRowView* target = row(name);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->geometry().name.center().toPoint());
    DetailsPane& pane = app.detailsPane();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.details().has_value(); }, 10000))
        << pane.statusLabel()->text().toStdString();
    EXPECT_TRUE(pane.isVisible());
    EXPECT_LT(app.rowList().width(), listWidth); // the list narrowed
    EXPECT_EQ(pane.titleLabel()->text(), name);

    // Every value the pane shows is the engine's own.
    const engine::ContainerDetails truth = inspect(name);
    // Compares the whole decoded record. The container is left alone between the two answers, so
    // both describe the same state.
    EXPECT_EQ(*pane.details(), truth);
    for (const auto& section : ContainerFacts::of(truth, std::nullopt)) {
        for (const auto& fact : section.facts) {
            if (fact.label == "Created" && section.title == "Image") continue; // the image's own record
            if (section.title == "Times") continue;                            // "… ago" moves on
            QLabel* value = pane.valueLabel(section.title, fact.label);
            ASSERT_NE(value, nullptr) << section.title.toStdString() << " " << fact.label.toStdString();
            // A secret's label is still empty at this point, so comparing it with the fact's value
            // would fail; its text is checked after the click below.
            if (fact.kind != ContainerFacts::Fact::Kind::secret) {
                EXPECT_EQ(value->text(), fact.value);
            }
        }
    }
    // 64m is 64 × 1024 × 1024 = 67,108,864 bytes, shown in decimal megabytes as 67.1 MB.
    EXPECT_EQ(pane.valueLabel("Limits", "Memory")->text(), "67.1 MB");
    EXPECT_EQ(pane.valueLabel("Labels", "tier")->text(), "front");

    // The password: nothing of it on screen until its mask is clicked.
    QLabel* secret = pane.valueLabel("Environment", "DB_PASSWORD");
    EXPECT_FALSE(secret->isVisible());
    // Hiding the label is not enough: its text must be empty too, so the value is not in the
    // widget before the click.
    EXPECT_TRUE(secret->text().isEmpty());
    QToolButton* reveal = pane.revealButton("Environment", "DB_PASSWORD");
    ASSERT_NE(reveal, nullptr);
    EXPECT_EQ(reveal->text(), ContainerFacts::hiddenText());
    QTest::mouseClick(reveal, Qt::LeftButton);
    EXPECT_TRUE(secret->isVisible());
    EXPECT_EQ(secret->text(), "hunter2");
    EXPECT_EQ(pane.revealButton("Environment", "APP_MODE"), nullptr);

    // Copy, and the port's link to the browser.
    QTest::mouseClick(pane.copyButton("Environment", "APP_MODE"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "prod");
    DetailsUrlCatcher browser;
    QDesktopServices::setUrlHandler("http", &browser, "open");
    // The handler is process-wide. Declared after `browser`, the guard runs before that object is
    // destroyed, also when an ASSERT below returns early.
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler("http"); });
    QToolButton* link = pane.linkButton("Ports", "80/tcp");
    ASSERT_NE(link, nullptr);
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_EQ(browser.urls.size(), 1);
    EXPECT_EQ(browser.urls[0], QUrl("http://127.0.0.1:" + QString::number(truth.publishedPorts().value(0))));

    // Escape closes it and the list has its width back.
    QTest::keyClick(app.view(), Qt::Key_Escape);
    EXPECT_FALSE(pane.isVisible());
    EXPECT_EQ(app.rowList().width(), listWidth);
}

TEST_P(DetailsOnEngine, SpaceOpensItAndItFollowsARestartAndTheRemoval) {
    USE_ENGINE();
    const QString name = Engine::uniqueName("h35live");
    made << name;
    ASSERT_EQ(Engine::cli(socket, {"run", "-d", "--stop-timeout", "1", "--name", name, "tovra-busybox",
                                   "sleep", "600"}),
              0);
    ContainersApp& app = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(name) != nullptr; }, 10000));
    // Clicking off the name selects the row without opening the pane, so the pane seen later can
    // only come from Space.
    QTest::mouseClick(row(name), Qt::LeftButton, {},
                      QPoint(row(name)->width() / 2, 40)); // select, off the name
    ASSERT_EQ(app.selectedID(), std::optional<QString>(row(name)->rowID()));
    EXPECT_FALSE(app.detailsOpen());
    QTest::keyClick(app.view(), Qt::Key_Space);
    DetailsPane& pane = app.detailsPane();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.details().has_value(); }, 10000));
    // A copy, since the pane's record is replaced after the restart.
    const QDateTime started = *pane.details()->startedAt;

    ASSERT_EQ(Engine::cli(socket, {"restart", "-t", "1", name}), 0);
    // The restart command has finished by now, so this answer already holds the new start time.
    const auto restarted = inspect(name);
    // An empty optional compares unequal, so this also waits through a moment without details. The
    // pane gets no input here and must catch up by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.details() == restarted; }, 15000));
    EXPECT_GT(*pane.details()->startedAt, started);

    Engine::cli(socket, {"rm", "-f", name});
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.isRemoved(); }, 15000));
    EXPECT_EQ(pane.statusLabel()->text(), "Removed");
}

TEST_P(DetailsOnEngine, TheRowMenuOpensIt) {
    USE_ENGINE();
    const QString name = Engine::uniqueName("h35menu");
    made << name;
    ASSERT_EQ(Engine::cli(socket, {"run", "-d", "--stop-timeout", "1", "--name", name, "tovra-busybox",
                                   "sleep", "600"}),
              0);
    ContainersApp& app = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(name) != nullptr; }, 10000));
    // The menu pops up over the row: a timer picks "Details" once it shows.
    bool picked = false;
    // Armed before the event is sent: if the menu blocks in an event loop of its own, a timer can
    // still reach it. It looks once; with no menu open by then, `picked` stays false and the wait
    // below fails.
    QTimer::singleShot(200, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            for (QAction* action : menu->actions())
                if (action->text() == "Details") {
                    picked = true;
                    action->trigger();
                    // Triggering an action from code does not close its menu, which would
                    // otherwise stay open as the active popup.
                    menu->close();
                }
    });
    ContainerRowView* target = row(name);
    const QPoint at(target->width() / 2, 25);
    // The event carries the same point twice, in the row's coordinates and in the screen's, so the
    // two must be derived from one another.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &event);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picked; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.detailsPane().details().has_value(); }, 10000));
    EXPECT_EQ(app.detailsPane().details()->name, name);
}

// The generator ends test names with the engine, as in
// Engines/DetailsOnEngine.TheRowMenuOpensIt/podman, where the default would be an index. Names
// must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Engines, DetailsOnEngine, ::testing::Values(QString("podman"), QString("docker")),
                         [](const auto& info) { return info.param.toStdString(); });

} // namespace

#include "ContainersAppDetailsTests.moc"
