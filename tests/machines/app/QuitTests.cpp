// The one quit gate: the Quit item, the platform's quit request and termination signals.
#include "support/MachinesFixture.h"

#include <QCoreApplication>
#include <QMenuBar>
#include "machines/app/form/NewVMForm.h"
#include "machines/library/base/VMError.h"
#include <QLineEdit>
#include <qcoro/qcorotimer.h>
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
    bool answered = false;
    answerNextAlert([&answered](QMessageBox* alert) {
        answered = true;
        alertButton(alert, u"Cancel"_qs)->click();
    });
    QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
    // Until the question was asked and answered: otherwise the answer would be left waiting for
    // the next test's alert.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered && QApplication::activeModalWidget() == nullptr && !w.delegate->isAskingToQuit(); }));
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

namespace {

// What the fake creation saw; shared with its coroutine, which may outlive the window.
struct CreationTrace {
    bool hangs = false;
    bool over = false; // the test is done: a hanging creation ends without touching anything
    bool cleanedUp = false;
    const int* terminated = nullptr;
    int terminatedWhenCleaned = -1;
};

// Runs until it is cancelled (or, when it hangs, until the test ends), then cleans up. Parameters
// only: a coroutine lambda's captures would dangle once the creator is replaced.
QCoro::Task<VMConfig> fakeCreation(VMLibrary::Progress progress, std::shared_ptr<Cancellation> cancellation,
                                   std::shared_ptr<CreationTrace> trace) {
    progress(u"Copying disk…"_qs, std::nullopt);
    while (!trace->over && (trace->hangs || !cancellation->isCancelled()))
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (!trace->over) {
        trace->cleanedUp = true;
        trace->terminatedWhenCleaned = *trace->terminated;
    }
    throw VMError(Cancellation::message());
}

// A window with a creation under way.
struct Creating : MachinesWindow {
    std::shared_ptr<CreationTrace> trace = std::make_shared<CreationTrace>();

    explicit Creating(bool hangs = false) {
        trace->hangs = hangs;
        trace->terminated = &terminated;
        open();
        app->creation().setCreator([trace = trace](NewVMForm::Request, VMLibrary::Progress progress,
                                        std::shared_ptr<Cancellation> cancellation) {
            return fakeCreation(std::move(progress), std::move(cancellation), trace);
        });
        QTest::mouseClick(app->newButton(), Qt::LeftButton);
        app->form()->nameField()->setText(u"Web Box"_qs);
        QTest::mouseClick(app->form()->createButton(), Qt::LeftButton);
        EXPECT_TRUE(app->creation().isCreating());
    }
    ~Creating() { trace->over = true; }
    QAction* quitItem() const {
        for (QAction* action : window()->actions())
            if (action->text() == u"Quit Tovra Machines"_qs) return action;
        return nullptr;
    }
};

} // namespace

// Quitting while a machine is being made: the question names it, and the process ends only after
// the creation has stopped and cleaned up; a signal does the same without asking.
TEST(Quit, DuringACreationAsksNamingItStopsItAndEndsAfterItsCleanUp) {
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "signal" : "Quit item");
        Creating w;
        QString informative;
        if (!bySignal) {
            answerNextAlert([&](QMessageBox* alert) {
                informative = alert->informativeText();
                alertButton(alert, u"Quit"_qs)->click();
            });
            w.quitItem()->trigger();
            EXPECT_EQ(informative,
                      u"The VM “Web Box” is still being created; it will be stopped and its files removed."_qs);
        } else {
            w.delegate->signalReceived();
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        }
        EXPECT_TRUE(w.delegate->isQuitting());
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.terminated == 1; }, 5000));
        EXPECT_TRUE(w.trace->cleanedUp);
        EXPECT_EQ(w.trace->terminatedWhenCleaned, 0); // the cleanup came first
        EXPECT_FALSE(w.app->creation().isCreating());
    }
}

// A creation that does not stop is not waited for longer than the machines would be: after the
// quit's limit what it left is removed (the marked folder, the scratch folders) and the process ends.
TEST(Quit, ACreationThatDoesNotStopIsCleanedUpAfterTheLimit) {
    Creating w(true);
    QDir().mkpath(w.home.filePath(u"vms/web-box"_qs));
    QFile(w.home.filePath(u"vms/web-box/.creating"_qs)).open(QIODevice::WriteOnly);
    QDir().mkpath(w.home.filePath(u"vms/images/.unpack-X"_qs));
    w.delegate->signalReceived();
    QTest::qWait(50);
    EXPECT_EQ(w.terminated, 0);
    w.scheduler.advance(MachinesAppDelegate::quitStopSeconds + 2);
    EXPECT_EQ(w.terminated, 1);
    EXPECT_FALSE(QFileInfo::exists(w.home.filePath(u"vms/web-box"_qs)));
    EXPECT_FALSE(QFileInfo::exists(w.home.filePath(u"vms/images/.unpack-X"_qs)));
}
