// The one quit gate: the Quit item, the platform's quit request and termination signals.
#include "support/MachinesFixture.h"

#include <QCoreApplication>
#include <QMenuBar>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;

namespace {

// Two machines running whose guests shut down a moment after the power button.
struct Running : MachinesWindow {
    Running(int count = 2) {
        for (int i = 0; i < count; ++i)
            add(QStringLiteral("vm%1").arg(i));
        open();
        for (int i = 0; i < count; ++i) {
            vm(QStringLiteral("vm%1").arg(i))->start();
            EXPECT_TRUE(waitForState(QStringLiteral("vm%1").arg(i), Kind::running));
        }
    }
    QAction* quitItem() const {
        for (QAction* action : window()->actions())
            if (action->text() == u"Quit Tovra Machines"_qs) return action;
        return nullptr;
    }
};

} // namespace

TEST(Quit, WithNothingRunningEndsAtOnceWithoutAsking) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.open();
    QTest::keyClick(w.window(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(w.terminated, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(Quit, AsksWithTheCountAndCancelKeepsEverythingRunning) {
    for (int count : {1, 2}) {
        Running w(count);
        QString text, informative;
        answerNextAlert([&](QMessageBox* alert) {
            text = alert->text();
            informative = alert->informativeText();
            EXPECT_EQ(static_cast<QAbstractButton*>(alert->defaultButton()), alertButton(alert, u"Quit"_qs));
            alertButton(alert, u"Cancel"_qs)->click();
        });
        w.quitItem()->trigger();
        EXPECT_EQ(text, u"Quit Tovra Machines?"_qs);
        EXPECT_EQ(informative, count == 1 ? u"1 running VM will be shut down."_qs : u"2 running VMs will be shut down."_qs);
        EXPECT_FALSE(w.delegate->isQuitting());
        EXPECT_EQ(w.terminated, 0);
        EXPECT_EQ(w.vm(u"vm0"_qs)->state().kind, Kind::running);
    }
}

TEST(Quit, QuitShutsTheMachinesDownThenEndsOnce) {
    Running w;
    answerNextAlert([](QMessageBox* alert) { alertButton(alert, u"Quit"_qs)->click(); });
    w.quitItem()->trigger();
    EXPECT_TRUE(w.delegate->isQuitting());
    EXPECT_EQ(w.vm(u"vm0"_qs)->state().kind, Kind::stopping);
    // A second Quit during the shut-down starts nothing new.
    w.quitItem()->trigger();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.vm(u"vm0"_qs)->state().kind == Kind::stopped &&
                                             w.vm(u"vm1"_qs)->state().kind == Kind::stopped; }));
    EXPECT_EQ(w.terminated, 0); // the gate's poll notices at its next 0.25 s tick
    w.scheduler.advance(0.25);
    EXPECT_EQ(w.terminated, 1);
    w.scheduler.advance(20);
    EXPECT_EQ(w.terminated, 1);
}

TEST(Quit, ASignalSkipsTheQuestionAndAMachineThatHangsIsLeftAfter17Seconds) {
    Running w;
    w.backends.last(u"vm1"_qs)->behaviour.powersOffOnRequest = false;
    w.backends.last(u"vm1"_qs)->behaviour.autoStopCompletes = false; // not even the power cord helps
    w.delegate->signalReceived();
    EXPECT_TRUE(w.delegate->isQuitting());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(w.waitForState(u"vm0"_qs, Kind::stopped));
    w.scheduler.advance(17);
    EXPECT_EQ(w.terminated, 0);
    EXPECT_EQ(w.vm(u"vm1"_qs)->state().kind, Kind::stopping);
    w.scheduler.advance(0.25);
    EXPECT_EQ(w.terminated, 1);
    // A signal during the shut-down does nothing more.
    w.delegate->signalReceived();
    EXPECT_EQ(w.terminated, 1);
}

TEST(Quit, ASignalWhileAskingClosesTheQuestionAndQuits) {
    Running w;
    answerNextAlert([&](QMessageBox*) { w.delegate->signalReceived(); });
    w.quitItem()->trigger();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(w.delegate->isQuitting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.vm(u"vm0"_qs)->state().kind == Kind::stopped; }));
    w.scheduler.advance(0.25);
    EXPECT_EQ(w.terminated, 1);
}

TEST(Quit, ThePlatformsQuitRequestGoesThroughTheGate) {
    Running w(1);
    answerNextAlert([](QMessageBox* alert) { alertButton(alert, u"Cancel"_qs)->click(); });
    QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == nullptr && !w.delegate->isAskingToQuit(); }));
    EXPECT_EQ(w.terminated, 0);
    EXPECT_EQ(w.vm(u"vm0"_qs)->state().kind, Kind::running);
}

TEST(Shell, ClosingTheWindowKeepsTheProgramAndWindowMachinesBringsItBack) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.open();
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    EXPECT_NE(w.delegate->menuBar(), nullptr);
    QStringList menus;
    for (QAction* menu : w.delegate->menuBar()->actions())
        menus << menu->text();
    EXPECT_EQ(menus, (QStringList{u"Tovra Machines"_qs, u"Edit"_qs, u"Window"_qs}));
    QTest::keyClick(w.window(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(w.window()->isVisible());
    EXPECT_EQ(w.terminated, 0);
    for (QAction* action : w.window()->actions())
        if (action->text() == u"Machines"_qs) action->trigger();
    EXPECT_TRUE(w.window()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.app->view()->hasFocus(); }));
}
