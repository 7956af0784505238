// The machines window driven as its user drives it: clicks on the rows' painted buttons, keys on the
// shown window, the form's controls and the alerts, on fake back ends and a clock the test moves.
#include "machines/app/form/NewVMForm.h"
#include "machines/app/form/NewVMFormModel.h"
#include "machines/library/base/VMError.h"
#include "machines/runtime/VMNotifications.h"
#include "shared/core/Config.h"
#include "support/MachinesFixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtConcurrent>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

using namespace tovra;
using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;

namespace {

// Lets a test decide when a creation finishes.
// Holds a fake creation until the test lets it go. It latches: the creation may reach its wait only
// after the test opened the gate (its progress report is seen first), and must then go straight on.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open() {
        isOpen = true;
        emit opened();
    }
signals:
    void opened();
};

} // namespace

// A computer whose KVM cannot run guests (found by an earlier launch) says so where the machines are
// counted, from the moment the window opens.
TEST(MachinesWindow, TheSummarySaysWhenKVMCannotRunGuestsHere) {
    MachinesWindow w;
    w.host.kvmUnusable = true;
    w.open();
    EXPECT_EQ(w.app->summary()->text(),
              u"0 machines · 0 running · QEMU (emulated) — KVM cannot run guests on this "
              u"computer; machines run emulated, several times slower"_qs);
}

TEST(MachinesWindow, EmptyStateAndTheFormToggle) {
    MachinesWindow w;
    w.open();
    EXPECT_EQ(w.app->heading()->text(), u"Machines"_qs);
    EXPECT_EQ(w.app->summary()->text(), u"0 machines · 0 running · QEMU (emulated)"_qs);
    EXPECT_TRUE(w.app->emptyLabel()->isVisible());
    EXPECT_TRUE(w.app->emptyLabel()->text().startsWith(u"No virtual machines yet. Click New VM"_qs));
    EXPECT_TRUE(w.app->emptyLabel()->text().endsWith(u"is reachable over SSH on this computer."_qs));
    EXPECT_FALSE(w.app->form()->isVisible());

    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    EXPECT_TRUE(w.app->form()->isVisible());
    EXPECT_FALSE(w.app->emptyLabel()->isVisible());
    EXPECT_EQ(w.app->form()->nameField()->text(),
              NewVMFormModel::suggestedName(NewVMForm::lastImageID(), {}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.app->form()->nameField()->hasFocus(); }));
    EXPECT_EQ(w.app->form()->geometry().top(), w.app->summary()->geometry().top() + 32);

    QTest::mouseClick(w.app->form()->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(w.app->form()->isVisible());
    EXPECT_TRUE(w.app->emptyLabel()->isVisible());
}

TEST(MachinesWindow, StateChangesRefreshRowsInPlaceAndNewMachinesRebuildThem) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.add(u"beta"_qs);
    w.open();
    ASSERT_EQ(w.app->rows().size(), 2);
    EXPECT_EQ(w.app->summary()->text(), u"2 machines · 0 running · QEMU (emulated)"_qs);
    EXPECT_FALSE(w.app->emptyLabel()->isVisible());
    const VMRowView* first = w.row(0);
    const int rebuilds = w.app->rebuilds();

    w.clickButton(0, 0); // start
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
    EXPECT_EQ(w.app->rebuilds(), rebuilds);
    EXPECT_EQ(w.row(0), first);
    EXPECT_EQ(w.row(0)->content().state, u"Running · 0s"_qs);
    EXPECT_EQ(w.row(0)->content().address, u"waiting for IP…"_qs);
    EXPECT_EQ(w.app->summary()->text(), u"2 machines · 1 running · QEMU (emulated)"_qs);

    // The address shows as soon as the runtime knows it, without waiting for the next tick.
    w.backends.last(u"alpha"_qs)->setAddress(u"127.0.0.1:40022"_qs, 40022);
    EXPECT_EQ(w.row(0)->content().address, u"ada@127.0.0.1:40022"_qs);

    w.add(u"gamma"_qs);
    VMNotifications::instance().post(QString());
    ASSERT_EQ(w.app->rows().size(), 3);
    EXPECT_EQ(w.app->rebuilds(), rebuilds + 1);
    EXPECT_EQ(w.row(2)->vm()->config().id, u"gamma"_qs);
    EXPECT_EQ(w.row(0)->content().state, u"Running · 0s"_qs);
}

TEST(MachinesWindow, UptimeMovesEveryTwoSecondsOnlyWhileTheWindowShows) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.open();
    w.clickButton(0, 0);
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));

    w.now = w.now.addSecs(90);
    w.scheduler.advance(1.9);
    EXPECT_EQ(w.row(0)->content().state, u"Running · 0s"_qs);
    w.scheduler.advance(0.1);
    EXPECT_EQ(w.row(0)->content().state, u"Running · 1m"_qs);

    w.window()->hide();
    w.now = w.now.addSecs(3600);
    w.scheduler.advance(4);
    EXPECT_EQ(w.row(0)->content().state, u"Running · 1m"_qs);

    w.delegate->showMachines();
    w.scheduler.advance(2);
    EXPECT_EQ(w.row(0)->content().state, u"Running · 1h 1m"_qs);
}

TEST(MachinesWindow, KeysMoveTheSelectionOpenTheConsoleAndStartStop) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.add(u"beta"_qs);
    w.add(u"gamma"_qs);
    w.open();
    // Keys go where the keyboard sends them: to the focused widget (the list's page after a start).
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : w.window(), key, modifiers);
    };

    press(Qt::Key_Return); // nothing selected: consumed, nothing opens
    EXPECT_TRUE(w.consoles.isEmpty());
    press(Qt::Key_Down);
    EXPECT_EQ(w.app->selectedID(), u"alpha"_qs);
    EXPECT_TRUE(w.row(0)->isSelected());
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    EXPECT_EQ(w.app->selectedID(), u"gamma"_qs); // the last stays
    EXPECT_FALSE(w.row(0)->isSelected());
    press(Qt::Key_Up);
    EXPECT_EQ(w.app->selectedID(), u"beta"_qs);
    press(Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(w.app->selectedID(), u"beta"_qs);

    press(Qt::Key_Return);
    EXPECT_EQ(w.consoles, QStringList{u"beta"_qs});
    press(Qt::Key_Space);
    EXPECT_TRUE(w.waitForState(u"beta"_qs, Kind::running));
    press(Qt::Key_Space);
    EXPECT_TRUE(w.waitForState(u"beta"_qs, Kind::stopped));

    // With the form open the keys are the name field's.
    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    QLineEdit* name = w.app->form()->nameField();
    ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }));
    name->clear();
    // Keys go where the user's keyboard sends them: to the focused widget.
    QTest::keyClicks(QApplication::focusWidget(), u"web"_qs);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(name->text(), u"web "_qs);
    EXPECT_EQ(w.app->selectedID(), u"beta"_qs);
    EXPECT_EQ(w.vm(u"beta"_qs)->state().kind, Kind::stopped);
}

TEST(MachinesWindow, ClickSelectsAndDoubleClickOpensTheConsole) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.add(u"beta"_qs);
    w.open();
    w.clickRow(1);
    EXPECT_EQ(w.app->selectedID(), u"beta"_qs);
    EXPECT_TRUE(w.consoles.isEmpty());
    // A double click: its first click selects, its second opens the console.
    QTest::mouseClick(w.row(0), Qt::LeftButton, {}, QPoint(60, 20));
    EXPECT_EQ(w.app->selectedID(), u"alpha"_qs);
    EXPECT_TRUE(w.consoles.isEmpty());
    QTest::mouseDClick(w.row(0), Qt::LeftButton, {}, QPoint(60, 20));
    EXPECT_EQ(w.app->selectedID(), u"alpha"_qs);
    EXPECT_EQ(w.consoles, QStringList{u"alpha"_qs});
    w.clickButton(1, 1); // the console button
    EXPECT_EQ(w.consoles, (QStringList{u"alpha"_qs, u"beta"_qs}));
}

TEST(MachinesWindow, StopWaitsThirtySecondsThenPullsThePowerAndAStoppingMachineIsForcedOff) {
    MachinesWindow w;
    w.backends.behaviour.powersOffOnRequest = false; // a guest that ignores the power button
    w.add(u"alpha"_qs);
    w.open();
    w.clickButton(0, 0);
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));

    w.clickButton(0, 0);
    EXPECT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopping);
    EXPECT_EQ(w.row(0)->content().buttons[0].toolTip, u"Force off"_qs);
    EXPECT_EQ(w.backends.last(u"alpha"_qs)->calls,
              (QStringList{u"configure"_qs, u"start"_qs, u"requestStop"_qs}));
    w.scheduler.advance(29.9);
    EXPECT_FALSE(w.backends.last(u"alpha"_qs)->calls.contains(u"stop"_qs));
    w.scheduler.advance(0.2);
    EXPECT_TRUE(w.backends.last(u"alpha"_qs)->calls.contains(u"stop"_qs));
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::stopped));

    // Again, and this time the user does not wait: the button now forces the machine off.
    w.clickButton(0, 0);
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
    w.clickButton(0, 0);
    ASSERT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopping);
    w.clickButton(0, 0);
    EXPECT_TRUE(w.backends.last(u"alpha"_qs)->calls.contains(u"stop"_qs));
    EXPECT_TRUE(w.waitForState(u"alpha"_qs, Kind::stopped));
}

TEST(MachinesWindow, SSHOpensATerminalOnceTheMachineHasAnAddress) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.open();
    const auto vm = w.vm(u"alpha"_qs);

    // The button is off while the machine is; asked anyway, the summary says why nothing opens.
    EXPECT_FALSE(w.row(0)->content().buttons[2].enabled);
    w.app->actions().ssh(vm);
    EXPECT_EQ(w.app->summary()->text(), u"Start alpha first."_qs);
    EXPECT_TRUE(w.terminals.isEmpty());

    w.clickButton(0, 0); // the start clears the notice
    EXPECT_EQ(w.app->summary()->text(), u"1 machine · 1 running · QEMU (emulated)"_qs);
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
    w.clickButton(0, 2);
    EXPECT_EQ(w.app->summary()->text(), u"alpha has no IP address yet — give it a few seconds to boot."_qs);
    EXPECT_TRUE(w.terminals.isEmpty());
    // The notice stays through reloads until an SSH attempt succeeds.
    w.app->reload();
    EXPECT_EQ(w.app->summary()->text(), u"alpha has no IP address yet — give it a few seconds to boot."_qs);

    w.backends.last(u"alpha"_qs)->setAddress(u"127.0.0.1:40022"_qs, 40022);
    w.clickButton(0, 2);
    ASSERT_EQ(w.terminals.size(), 1);
    EXPECT_EQ(w.terminals[0].first, u"alpha — ssh"_qs);
    EXPECT_EQ(w.terminals[0].second.mid(4),
              (QStringList{u"ssh"_qs, u"-o"_qs, u"StrictHostKeyChecking=accept-new"_qs, u"-o"_qs,
                           u"UserKnownHostsFile=\""_qs + w.home.filePath(u"vms/known_hosts"_qs) + u"\""_qs,
                           u"-p"_qs, u"40022"_qs, u"-o"_qs, u"HostKeyAlias=tovra-alpha"_qs, u"-l"_qs, u"ada"_qs,
                           u"127.0.0.1"_qs}));
    EXPECT_EQ(w.terminals[0].second.mid(0, 2), (QStringList{u"/bin/sh"_qs, u"-c"_qs}));
    EXPECT_EQ(w.app->summary()->text(), u"1 machine · 1 running · QEMU (emulated)"_qs);
}

TEST(MachinesWindow, DeleteAsksFirstAndRefusesABusyMachine) {
    MachinesWindow w;
    w.add(u"alpha"_qs, 40);
    w.add(u"beta"_qs);
    w.open();

    // A busy machine: only "Stop it first.", and nothing is deleted.
    w.clickButton(1, 0);
    ASSERT_TRUE(w.waitForState(u"beta"_qs, Kind::running));
    EXPECT_FALSE(w.row(1)->content().buttons[3].enabled);
    QString informative;
    QStringList buttons;
    answerNextAlert([&](QMessageBox* alert) {
        informative = alert->informativeText();
        for (QAbstractButton* b : alert->buttons())
            buttons << b->text();
        alert->buttons().first()->click();
    });
    w.app->actions().deleteVM(w.vm(u"beta"_qs));
    EXPECT_EQ(informative, u"Stop it first."_qs);
    EXPECT_EQ(buttons, QStringList{u"OK"_qs});
    EXPECT_EQ(w.app->rows().size(), 2);

    // A stopped one: its disk size, Delete or Cancel.
    informative.clear();
    answerNextAlert([&](QMessageBox* alert) {
        EXPECT_EQ(alert->text(), u"Delete alpha?"_qs);
        informative = alert->informativeText();
        alertButton(alert, u"Cancel"_qs)->click();
    });
    w.clickButton(0, 3);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !informative.isEmpty() && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(informative, u"Its disk (40 GiB) and settings go to the Trash."_qs);
    EXPECT_EQ(w.app->rows().size(), 2);

    bool answered = false;
    answerNextAlert([&](QMessageBox* alert) {
        answered = true;
        alertButton(alert, u"Delete"_qs)->click();
    });
    w.clickButton(0, 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered && w.app->rows().size() == 1; }));
    EXPECT_FALSE(QFileInfo::exists(w.home.filePath(u"vms/alpha"_qs)));
    EXPECT_TRUE(QFileInfo::exists(w.home.filePath(u"data/Trash/files/alpha/config.json"_qs)));
    EXPECT_EQ(w.row(0)->vm()->config().id, u"beta"_qs);
    EXPECT_EQ(w.app->summary()->text(), u"1 machine · 1 running · QEMU (emulated)"_qs);
}

TEST(MachinesWindow, CreationShowsProgressSelectsTheMachineAndOpensItsConsole) {
    MachinesWindow w;
    w.open();
    Gate gate;
    QList<NewVMForm::Request> asked;
    w.app->creation().setCreator([&](NewVMForm::Request request, VMLibrary::Progress progress, std::shared_ptr<Cancellation>) -> QCoro::Task<VMConfig> {
        asked.append(request);
        // Reports come from the pipeline's threads. (The future is named: g++ 12 destroys a capturing
        // temporary inside a co_await expression twice.)
        QFuture<void> report =
            QtConcurrent::run([progress] { progress(u"Downloading Debian 13 (trixie)…"_qs, 0.423); });
        co_await report;
        if (!gate.isOpen) co_await qCoro(&gate, &Gate::opened);
        VMConfig record = machineRecord(VMLibrary::slug(request.name));
        record.name = request.name;
        VMLibrary::save(record);
        co_return record;
    });

    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    w.app->form()->nameField()->setText(u"Build Box"_qs);
    QTest::mouseClick(w.app->form()->createButton(), Qt::LeftButton);
    EXPECT_TRUE(w.app->creation().isCreating());
    EXPECT_FALSE(w.app->form()->createButton()->isEnabled());
    EXPECT_TRUE(w.app->form()->progress()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.app->form()->status()->text() != u"Preparing…"_qs; }));
    EXPECT_EQ(w.app->form()->status()->text(), u"Downloading Debian 13 (trixie)… 42%"_qs);
    EXPECT_EQ(w.app->form()->progress()->value(), 42);
    // The New VM button does nothing meanwhile.
    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    EXPECT_TRUE(w.app->form()->isVisible());

    gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app->creation().isCreating(); }));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].name, u"Build Box"_qs);
    EXPECT_FALSE(w.app->form()->isVisible());
    EXPECT_EQ(w.app->selectedID(), u"build-box"_qs);
    ASSERT_EQ(w.app->rows().size(), 1);
    EXPECT_TRUE(w.row(0)->isSelected());
    EXPECT_EQ(w.consoles, QStringList{u"build-box"_qs});
}

// Cancel was disabled with everything else while a creation ran, so a long download could not be
// called off. Now it stops the creation, which leaves no machine, and the form says the download
// goes on next time.
TEST(MachinesWindow, CancelCallsOffACreationUnderWay) {
    const struct {
        const char* stage;
        QString says;
    } cases[] = {
        {"Downloading Debian 13 (trixie)…",
         u"Cancelled: no machine was made. The image's download is kept and goes on where it stopped next time."_qs},
        {"Converting Debian 13 (trixie)…",
         u"Cancelled: no machine was made. The image's download is kept and goes on where it stopped next time."_qs},
        {"Copying disk…", u"Cancelled: no machine was made."_qs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        MachinesWindow w;
        w.open();
        Gate gate;
        std::shared_ptr<Cancellation> handed;
        w.app->creation().setCreator([&](NewVMForm::Request, VMLibrary::Progress progress,
                                         std::shared_ptr<Cancellation> cancellation) -> QCoro::Task<VMConfig> {
            handed = cancellation;
            // The pipeline's way: a hook interrupts what it waits on, and it ends with the cancellation.
            cancellation->add([&gate] { QMetaObject::invokeMethod(&gate, &Gate::opened, Qt::QueuedConnection); });
            const QString stage = QString::fromUtf8(c.stage);
            QFuture<void> report = QtConcurrent::run([progress, stage] { progress(stage, 0.3); });
            co_await report;
            // The report may reach the form, and Cancel be clicked, before this resumes.
            if (!cancellation->isCancelled()) co_await qCoro(&gate, &Gate::opened);
            throw VMError(Cancellation::message());
        });

        QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
        QTest::mouseClick(w.app->form()->createButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.app->form()->status()->text().startsWith(QString::fromUtf8(c.stage)); }));
        EXPECT_FALSE(w.app->form()->createButton()->isEnabled());
        ASSERT_TRUE(w.app->form()->cancelButton()->isEnabled());
        QTest::mouseClick(w.app->form()->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(handed);
        EXPECT_TRUE(handed->isCancelled());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app->creation().isCreating(); }));
        EXPECT_TRUE(w.app->form()->isVisible());
        EXPECT_EQ(w.app->form()->status()->text(), c.says);
        EXPECT_FALSE(w.app->form()->statusIsError());
        EXPECT_FALSE(w.app->form()->progress()->isVisible());
        EXPECT_TRUE(w.app->form()->createButton()->isEnabled());
        EXPECT_TRUE(w.app->rows().isEmpty());
        EXPECT_EQ(w.consoles, QStringList());
        // Nothing under way: Cancel closes the form again.
        QTest::mouseClick(w.app->form()->cancelButton(), Qt::LeftButton);
        EXPECT_FALSE(w.app->form()->isVisible());
    }
}

TEST(MachinesWindow, AFailedCreationKeepsTheFormOpenWithTheError) {
    MachinesWindow w;
    w.open();
    int attempts = 0;
    w.app->creation().setCreator([&](NewVMForm::Request, VMLibrary::Progress, std::shared_ptr<Cancellation>) -> QCoro::Task<VMConfig> {
        ++attempts;
        QFuture<void> pause = QtConcurrent::run([] {});
        co_await pause;
        throw VMError(u"Couldn't reach cloud.debian.org"_qs);
    });
    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    QTest::keyClick(w.app->form()->nameField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app->creation().isCreating(); }));
    EXPECT_TRUE(w.app->form()->isVisible());
    EXPECT_TRUE(w.app->form()->createButton()->isEnabled());
    EXPECT_EQ(w.app->form()->status()->text(), u"Couldn't reach cloud.debian.org"_qs);
    EXPECT_TRUE(w.app->form()->statusIsError());
    EXPECT_FALSE(w.app->form()->progress()->isVisible());
    EXPECT_EQ(w.app->summary()->text(), u"0 machines · 0 running · QEMU (emulated)"_qs);

    QTest::mouseClick(w.app->form()->createButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return attempts == 2 && !w.app->creation().isCreating(); }));
    // Return in the name field starts exactly one creation, even when the last one failed at once.
    // (The creator counts synchronously, before its first suspension, so a second start would show here.)
    QTest::keyClick(w.app->form()->nameField(), Qt::Key_Return);
    EXPECT_EQ(attempts, 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app->creation().isCreating(); }));
    EXPECT_EQ(attempts, 3);
}

// A download error was cut at the form's edge before its reason ("HTTP 404"), and stayed after the
// user chose another image.
TEST(MachinesWindow, ALongCreationErrorWrapsWholeAndGoesWithAnotherImage) {
    MachinesWindow w;
    w.open();
    const QString error =
        u"Couldn't download https://cloud.debian.org/images/cloud/trixie/latest/debian-13-genericcloud-amd64.qcow2 "
        u"from the catalogue's mirror: the server answered HTTP 404 (Not Found)"_qs;
    w.app->creation().setCreator([&](NewVMForm::Request, VMLibrary::Progress, std::shared_ptr<Cancellation>) -> QCoro::Task<VMConfig> {
        QFuture<void> pause = QtConcurrent::run([] {});
        co_await pause;
        throw VMError(error);
    });
    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    NewVMForm* form = w.app->form();
    QTest::mouseClick(form->createButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.app->creation().isCreating(); }));
    ASSERT_EQ(form->status()->text(), error);
    // The whole text is drawn: the label is as tall as its wrapped lines, inside the form, and the
    // form grew for them rather than covering its buttons.
    QLabel* status = form->status();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->geometry().height() > NewVMForm::height; }));
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    EXPECT_LE(status->geometry().bottom(), form->geometry().height());
    EXPECT_LE(status->geometry().bottom(), form->createButton()->geometry().bottom());
    EXPECT_GE(status->geometry().top(), form->disk()->geometry().bottom());
    EXPECT_GT(status->fontMetrics().horizontalAdvance(error), status->width()); // it did need to wrap

    // Another image: the error was about the choice, and goes with it; the form is its size again.
    form->image()->setFocus();
    QTest::keyClick(form->image(), Qt::Key_Down);
    EXPECT_TRUE(form->status()->text().isEmpty());
    EXPECT_FALSE(form->statusIsError());
    EXPECT_TRUE(form->note()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->geometry().height() == NewVMForm::height; }));
}

// A menu's list, the image cache window and alerts were light inside the dark window (each is a
// window of its own, which the main window's palette never reached), and a link was pure blue on
// near black.
TEST(MachinesWindow, PopUpsAndOtherWindowsFollowTheTheme) {
    MachinesWindow w;
    w.open();
    const Palette& p = Config::shared().palette;
    const auto themed = [&](QWidget* widget) {
        EXPECT_EQ(widget->palette().color(QPalette::Window), p.base) << widget->metaObject()->className();
        EXPECT_EQ(widget->palette().color(QPalette::WindowText), p.text) << widget->metaObject()->className();
        EXPECT_EQ(widget->palette().color(QPalette::Base), p.surface0) << widget->metaObject()->className();
    };

    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    NewVMForm* form = w.app->form();
    QTest::mouseClick(form->image(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    QWidget* popup = QApplication::activePopupWidget();
    themed(popup);
    themed(form->image()->view());
    QTest::keyClick(popup, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }));

    EXPECT_EQ(form->imageCacheLink()->palette().color(QPalette::Link), p.blue);
    // What the label draws: the colour is fixed in its text when the text is read.
    EXPECT_TRUE(form->imageCacheLink()->text().contains(QColor(p.blue).name())) << form->imageCacheLink()->text().toStdString();

    // The link opens the image cache, a window of its own.
    QLabel* link = form->imageCacheLink();
    QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
    QWidget* cache = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() && QString::fromLatin1(window->metaObject()->className()).endsWith(u"ImageCacheWindow"_qs))
                cache = window;
        return cache != nullptr;
    }));
    themed(cache);
    cache->close();

    // An alert made with no parent at all, as Qt's static helpers make them.
    QMessageBox alert(QMessageBox::Warning, u"Title"_qs, u"Text"_qs);
    themed(&alert);
}

TEST(MachinesWindow, ASettingsChangeRecoloursTheRows) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.open();
    Palette& palette = Config::shared().palette;
    const Palette saved = palette;
    palette.text = QColor(1, 2, 3);
    emit Config::shared().configDidChange();
    EXPECT_EQ(w.row(0)->colors().name, QColor(1, 2, 3));
    EXPECT_EQ(w.app->heading()->palette().color(QPalette::WindowText), QColor(1, 2, 3));
    palette = saved;
    emit Config::shared().configDidChange();
}


// A record is a file: one whose user the guest can't have (an ssh option, a space, a shell command)
// shows the error in its row, and neither Start, the console nor SSH runs anything for it.
TEST(MachinesWindow, ARecordWithABadUserNameShowsTheErrorAndNeverRuns) {
    for (const char* user : {"-oProxyCommand=x", "a b", "root;id"}) {
        SCOPED_TRACE(user);
        MachinesWindow w;
        VMConfig bad = machineRecord(u"alpha"_qs);
        bad.user = QString::fromUtf8(user);
        VMLibrary::save(bad);
        w.open();
        ASSERT_EQ(w.app->rows().size(), 1);
        const VMRowContent content = w.row(0)->content();
        EXPECT_EQ(content.state, u"Error · bad user name"_qs);
        EXPECT_TRUE(content.stateToolTip.contains(QString::fromUtf8(user))) << content.stateToolTip.toStdString();
        EXPECT_FALSE(content.buttons[0].enabled);
        EXPECT_FALSE(content.buttons[1].enabled);
        EXPECT_FALSE(content.buttons[2].enabled);
        EXPECT_TRUE(content.buttons[3].enabled); // it can still be deleted

        w.clickRow(0);
        const auto press = [&](Qt::Key key) {
            QWidget* target = QApplication::focusWidget();
            QTest::keyClick(target ? target : w.window(), key);
        };
        press(Qt::Key_Space);
        press(Qt::Key_Return);
        w.clickButton(0, 0);
        w.app->actions().ssh(w.vm(u"alpha"_qs));
        QTest::qWait(50);
        EXPECT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopped);
        EXPECT_EQ(w.backends.runs(u"alpha"_qs), 0);
        EXPECT_TRUE(w.consoles.isEmpty());
        EXPECT_TRUE(w.terminals.isEmpty());
        EXPECT_TRUE(w.app->summary()->text().contains(u"can't be used in the guest"_qs))
            << w.app->summary()->text().toStdString();
    }
}

// With a push button holding the keyboard, Space presses that button and Return does nothing to
// the rows: the selected machine is neither started nor opened.
TEST(MachinesWindow, SpaceAndReturnOnAFocusedButtonLeaveTheRowsAlone) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    w.open();
    w.clickRow(0);
    ASSERT_EQ(w.app->selectedID(), u"alpha"_qs);
    w.app->newButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.app->newButton()->hasFocus(); }));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::qWait(50);
    EXPECT_TRUE(w.consoles.isEmpty());
    EXPECT_EQ(w.vm(u"alpha"_qs)->state().kind, Kind::stopped);
    EXPECT_EQ(w.backends.runs(u"alpha"_qs), 0);
    EXPECT_TRUE(w.app->form()->isVisible()); // the button's own action

    // Back on the list, the same keys act on the selected row again.
    QTest::mouseClick(w.app->form()->cancelButton(), Qt::LeftButton);
    w.clickRow(0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(w.consoles, QStringList{u"alpha"_qs});
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
}

// A folder without a record (a copy, a creation's remains, something of the user's) takes its name
// as a machine does: the form proposes the next one.
TEST(MachinesWindow, TheProposedNameSkipsFoldersThatExist) {
    MachinesWindow w;
    const QString first = NewVMFormModel::suggestedName(NewVMForm::lastImageID(), {});
    QDir().mkpath(w.home.filePath(u"vms/"_qs + first));
    w.open();
    QTest::mouseClick(w.app->newButton(), Qt::LeftButton);
    EXPECT_EQ(w.app->form()->nameField()->text(), NewVMFormModel::suggestedName(NewVMForm::lastImageID(), {first}));
    EXPECT_NE(w.app->form()->nameField()->text(), first);
}

TEST(MachinesWindow, ABootingMachineShowsItsStageUntilItsLoginPromptAndSaysWhenAStageIsSlow) {
    MachinesWindow w;
    w.add(u"alpha"_qs);
    // This guest prints what the test says, when it says it.
    FakeBehaviour quiet = w.backends.behaviour;
    quiet.bootOutput.clear();
    w.backends.perMachine.insert(u"alpha"_qs, quiet);
    w.open();
    w.clickButton(0, 0); // start
    ASSERT_TRUE(w.waitForState(u"alpha"_qs, Kind::running));
    EXPECT_EQ(w.row(0)->content().state, u"Starting · firmware · 0 s"_qs);
    EXPECT_EQ(w.row(0)->content().colors(Palette::mocha(), false, false).dot, Palette::mocha().yellow);

    FakeBackend* guest = w.backends.last(u"alpha"_qs);
    w.scheduler.advance(4);
    guest->print("[    0.000000] Linux version 6.1.0-28-cloud-amd64 (debian-kernel@lists.debian.org)\r\n");
    // A new stage shows at once, not at the next tick.
    EXPECT_EQ(w.row(0)->content().state, u"Starting · kernel · 0 s"_qs);
    guest->print("Welcome to \x1b[1mDebian GNU/Linux 12 (bookworm)\x1b[0m!\r\n[  OK  ] Started ssh.service\r\n");
    guest->print("[   21.31] cloud-init[324]: Cloud-init v. 22.4.2 running 'in");
    guest->print("it' at Tue, 17 Dec 2024 02:41:15 +0000. Up 21.16 seconds.\r\n");
    w.scheduler.advance(34);
    EXPECT_EQ(w.row(0)->content().state, u"Starting · cloud-init · 34 s"_qs);
    EXPECT_EQ(w.row(0)->content().address, u"waiting for IP…"_qs);

    // cloud-init's network phase usually takes 30 s: at three times that the row says so.
    w.scheduler.advance(56);
    EXPECT_EQ(w.row(0)->content().state, u"Starting · cloud-init · 1 min 30 s · slower than usual"_qs);
    const VMRowView* row = w.row(0);
    EXPECT_EQ(row->toolTipAt(row->geometry().state.center()),
              u"cloud-init (network) usually takes 30 s on this machine and has taken 1 min 30 s. The console "
              u"button shows what the machine is printing."_qs);
    w.clickButton(0, 1);
    EXPECT_EQ(w.consoles, QStringList{u"alpha"_qs});

    guest->print("\r\nDebian GNU/Linux 12 alpha hvc0\r\n\r\nalpha login: ");
    w.now = w.now.addSecs(94);
    w.scheduler.advance(2);
    EXPECT_EQ(w.row(0)->content().state, u"Running · 1m"_qs);
    EXPECT_EQ(w.row(0)->content().colors(Palette::mocha(), false, false).dot, Palette::mocha().green);
}

#include "MachinesWindowTests.moc"
