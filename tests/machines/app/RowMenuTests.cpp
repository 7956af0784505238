// A row's controls for a machine that runs: "Restart" and "Force Stop" in its context menu, reached
// as a user reaches them (a right click on the row, then the keys), and the Force Stop the row
// itself offers once a shutdown has gone on for a while.
#include "machines/app/MachinesTexts.h"
#include "machines/library/records/MachineLock.h"
#include "support/MachinesFixture.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <optional>

using namespace tovra;
using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;

namespace {

// The row's context menu, opened by a right click through the window as the pointer delivers it.
QMenu* openRowMenu(MachinesWindow& w, int row) {
    QTest::mouseClick(w.window()->windowHandle(), Qt::RightButton, {},
                      w.row(row)->mapTo(w.window(), QPoint(60, 20)));
    QMenu* menu = nullptr;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    return menu;
}

QAction* menuItem(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    return nullptr;
}

// Chooses `text` with the keys (Down until it is the active item, then Return); false when the
// keys cannot reach it (it is off) or it is not there. The menu is closed either way.
bool chooseWithKeys(QMenu* menu, const QString& text) {
    QAction* wanted = menuItem(menu, text);
    for (int i = 0; wanted && i <= menu->actions().size(); ++i) {
        QTest::keyClick(menu, Qt::Key_Down);
        if (menu->activeAction() == wanted) {
            QTest::keyClick(menu, Qt::Key_Return);
            return QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; });
        }
    }
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
    return false;
}

void startAlpha(MachinesWindow& w) {
    w.add(u"alpha"_qs);
    w.open();
    w.clickButton(0, 0);
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
}

} // namespace

TEST(RowMenu, RestartShutsTheGuestDownThenStartsItOnceItIsOff) {
    MachinesWindow w;
    w.backends.behaviour.delay = 0.05; // the guest takes a moment to power off
    startAlpha(w);
    FakeBackend* first = w.backends.last(u"alpha"_qs);

    ASSERT_TRUE(chooseWithKeys(openRowMenu(w, 0), u"Restart"_qs));
    EXPECT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopping);
    // Asked, not forced: the guest shuts down as the stop button has it do.
    EXPECT_TRUE(first->calls.contains(u"requestStop"_qs));
    EXPECT_FALSE(first->calls.contains(u"stop"_qs));
    EXPECT_EQ(w.backends.runs(u"alpha"_qs), 1) << "started again before the first run ended";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.backends.runs(u"alpha"_qs) == 2; }, 5000));
    EXPECT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
    EXPECT_EQ(w.row(0)->content().state.left(7), u"Running"_qs);

    // A stopped machine has nothing to restart: the item is there, off.
    w.clickButton(0, 0);
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::stopped));
    QMenu* menu = openRowMenu(w, 0);
    ASSERT_NE(menuItem(menu, u"Restart"_qs), nullptr);
    EXPECT_FALSE(menuItem(menu, u"Restart"_qs)->isEnabled());
    EXPECT_FALSE(chooseWithKeys(menu, u"Restart"_qs));
    EXPECT_EQ(w.backends.runs(u"alpha"_qs), 2);
}

TEST(RowMenu, ARestartWhereAStartWouldBeRefusedLeavesTheMachineRunningAndSaysWhy) {
    MachinesWindow w;
    startAlpha(w);
    {
        // Another operation holds the machine (as tovra's disk commands do): a start would be
        // refused, so the machine is not shut down for a start that cannot follow.
        MachineLock lock(QDir(VMLibrary::directory()).filePath(u"alpha"_qs), u"alpha"_qs);
        ASSERT_TRUE(chooseWithKeys(openRowMenu(w, 0), u"Restart"_qs));
        EXPECT_EQ(w.app->summary()->text(), MachineLock::underWayText(u"alpha"_qs));
        EXPECT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::running);
        EXPECT_FALSE(w.backends.last(u"alpha"_qs)->calls.contains(u"requestStop"_qs));
    }
    ASSERT_TRUE(chooseWithKeys(openRowMenu(w, 0), u"Restart"_qs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.backends.runs(u"alpha"_qs) == 2; }, 5000));
    EXPECT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
}

TEST(RowMenu, ForceStopPullsThePowerOfARunningMachineAtOnce) {
    MachinesWindow w;
    w.backends.behaviour.autoStopCompletes = false; // the test ends the power-off itself
    startAlpha(w);
    QMenu* menu = openRowMenu(w, 0);
    ASSERT_NE(menuItem(menu, u"Force Stop"_qs), nullptr);
    EXPECT_TRUE(menuItem(menu, u"Force Stop"_qs)->isEnabled());
    ASSERT_TRUE(chooseWithKeys(menu, u"Force Stop"_qs));
    FakeBackend* run = w.backends.last(u"alpha"_qs);
    ASSERT_NE(run, nullptr);
    // The power pulled, the guest never asked.
    EXPECT_EQ(run->calls, (QStringList{u"configure"_qs, u"start"_qs, u"stop"_qs}));
    run->completeStop();
    EXPECT_TRUE(w.waitForState(u"alpha"_qs, Kind::stopped));
    // Off for a machine that does not run.
    menu = openRowMenu(w, 0);
    EXPECT_FALSE(menuItem(menu, u"Force Stop"_qs)->isEnabled());
    QTest::keyClick(menu, Qt::Key_Escape);
}

TEST(RowMenu, AShutdownThatTakesMoreThanAFewSecondsOffersForceStopOnTheRow) {
    MachinesWindow w;
    w.backends.behaviour.powersOffOnRequest = false; // a guest that ignores the power button
    startAlpha(w);
    w.clickButton(0, 0);
    ASSERT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopping);
    EXPECT_EQ(w.row(0)->content().state, u"Shutting down"_qs);
    EXPECT_NE(w.row(0)->content().buttons[0].toolTip, u"Force Stop"_qs);
    const QColor calm = w.row(0)->colors().buttons[0];

    // Four seconds on: still the plain shutdown.
    w.now = w.now.addSecs(4);
    w.scheduler.advance(1);
    EXPECT_EQ(w.row(0)->content().state, u"Shutting down"_qs);

    // Past five, the row says Force Stop is there and its button, in red, is it.
    w.now = w.now.addSecs(2);
    w.scheduler.advance(1);
    EXPECT_EQ(w.row(0)->content().state, u"Shutting down · ■ Force Stop"_qs);
    EXPECT_EQ(w.row(0)->content().buttons[0].toolTip, u"Force Stop"_qs);
    EXPECT_NE(w.row(0)->colors().buttons[0], calm);
    EXPECT_FALSE(w.backends.last(u"alpha"_qs)->calls.contains(u"stop"_qs));
    w.clickButton(0, 0);
    EXPECT_TRUE(w.backends.last(u"alpha"_qs)->calls.contains(u"stop"_qs));
    EXPECT_TRUE(w.waitForState(u"alpha"_qs, Kind::stopped));
    EXPECT_EQ(w.row(0)->content().state, u"Stopped"_qs);

    // The next shutdown counts its own seconds.
    w.clickButton(0, 0);
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
    w.clickButton(0, 0);
    ASSERT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopping);
    EXPECT_EQ(w.row(0)->content().state, u"Shutting down"_qs);
}
