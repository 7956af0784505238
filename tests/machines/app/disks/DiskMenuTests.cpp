// The row menu's disk items as a user reaches them: a right click on the row, keys through the menu,
// then keys and clicks in the dialog or window each one opens, on a real sparse disk file.
#include "../support/MachinesFixture.h"
#include "machines/app/disks/DiskResizeDialog.h"
#include "machines/app/disks/SnapshotsWindow.h"
#include "machines/library/disks/SnapshotStore.h"
#include "machines/library/disks/SparseCopy.h"
#include "machines/library/records/MachineLock.h"
#include "machines/library/records/VMFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace tovra;
using namespace tovra::machines;
using namespace tovra::machines::test;
using Kind = VMState::Kind;

namespace {

constexpr qint64 GiB = qint64(1) << 30;

QString diskOf(const QString& id) {
    return QDir(VMLibrary::directory()).filePath(id + u"/"_qs + QLatin1String(VMFiles::disk));
}

// A machine with a real sparse disk of `diskGB` holding a little data at its start.
void addWithDisk(MachinesWindow& w, const QString& id, int diskGB, const QByteArray& data) {
    w.add(id, diskGB);
    QFile disk(diskOf(id));
    ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
    disk.write(data);
    disk.resize(qint64(diskGB) * GiB);
}

QByteArray head(const QString& path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(size) : QByteArray();
}

// Right-clicks the row through the window and walks the menu with Down to `item`; the menu stays open.
QMenu* openMenuAt(MachinesWindow& w, int row, const QString& item) {
    QTest::mouseClick(w.window()->windowHandle(), Qt::RightButton, {},
                      w.row(row)->mapTo(w.window(), QPoint(60, 20)));
    QMenu* menu = nullptr;
    if (!QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }))
        return nullptr;
    for (int i = 0; i < 10 && (!menu->activeAction() || menu->activeAction()->text() != item); ++i)
        QTest::keyClick(menu, Qt::Key_Down);
    return menu->activeAction() && menu->activeAction()->text() == item ? menu : nullptr;
}

void chooseFromMenu(MachinesWindow& w, int row, const QString& item) {
    QMenu* menu = openMenuAt(w, row, item);
    ASSERT_NE(menu, nullptr) << "no enabled item " << item.toStdString();
    QTest::keyClick(menu, Qt::Key_Return);
}

template<typename T> T* waitForWindow() {
    T* found = nullptr;
    (void)QTest::qWaitFor([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* candidate = qobject_cast<T*>(widget); candidate && candidate->isVisible()) found = candidate;
        return found != nullptr;
    });
    return found;
}

// Opens the menu bar's first menu with a click and chooses `item` in it with the keys.
void chooseFromMenuBar(MachinesWindow& w, const QString& item) {
    QMenuBar* bar = w.delegate->menuBar();
    QAction* first = bar->actions().value(0);
    ASSERT_NE(first, nullptr);
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(first).center());
    QMenu* menu = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    for (int i = 0; i < 10 && (!menu->activeAction() || menu->activeAction()->text() != item); ++i)
        QTest::keyClick(menu, Qt::Key_Down);
    ASSERT_TRUE(menu->activeAction() && menu->activeAction()->text() == item)
        << "no item " << item.toStdString();
    QTest::keyClick(menu, Qt::Key_Return);
}

// The machine's Snapshots window from its row menu, with a snapshot "base" taken in it.
SnapshotsWindow* snapshotsWithBase(MachinesWindow& w) {
    chooseFromMenu(w, 0, u"Take Snapshot…"_qs);
    SnapshotsWindow* snapshots = waitForWindow<SnapshotsWindow>();
    if (!snapshots) return nullptr;
    QTest::keyClicks(snapshots->nameField(), u"base"_qs);
    QTest::keyClick(snapshots->nameField(), Qt::Key_Return);
    if (!QTest::qWaitFor([&] { return !snapshots->isBusy() && snapshots->list()->topLevelItemCount() == 1; }))
        return nullptr;
    return snapshots;
}

// Selects the window's only snapshot and restores it, answering the question with Restore.
void restoreTheSnapshot(SnapshotsWindow* snapshots) {
    QTreeWidget* list = snapshots->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->topLevelItem(0)).center());
    answerNextAlert([](QMessageBox* alert) { alertButton(alert, u"Restore"_qs)->click(); });
    QTest::mouseClick(snapshots->restoreButton(), Qt::LeftButton);
}

// A copy held at its first piece: `held` once it is there, until `hold` is cleared or the operation
// is stopped. On a file system that shares blocks the copy is instant and never gets there.
struct CopyHold {
    std::shared_ptr<std::atomic_bool> held = std::make_shared<std::atomic_bool>(false);
    std::shared_ptr<std::atomic_bool> hold = std::make_shared<std::atomic_bool>(true);

    SparseCopy::Stop around(SparseCopy::Stop stop) const {
        return [held = held, hold = hold, stop] {
            *held = true;
            while (*hold && !stop())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return stop();
        };
    }
    SnapshotsWindow::Store store() const {
        SnapshotsWindow::Store store = SnapshotsWindow::Store::snapshotStore();
        store.take = [self = *this](const VMConfig& config, const QString& name,
                                    const SparseCopy::Progress& progress, const SparseCopy::Stop& stop) {
            return SnapshotStore::take(config, name, progress, self.around(stop));
        };
        store.restore = [self = *this](const VMConfig& config, const Snapshot& snapshot,
                                       const SparseCopy::Progress& progress, const SparseCopy::Stop& stop) {
            return SnapshotStore::restore(config, snapshot, progress, self.around(stop));
        };
        return store;
    }
};

} // namespace

TEST(DiskMenu, ResizeDiskGrowsTheFileAndTheRowsDetail) {
    MachinesWindow w;
    addWithDisk(w, u"box"_qs, 2, QByteArray(4096, 'x'));
    w.open();
    const qint64 used = SparseCopy::allocatedBytes(diskOf(u"box"_qs));

    bool answered = false;
    QString space;
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        auto* dialog = qobject_cast<DiskResizeDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        // The whole number is selected: typing replaces it; Return is the dialog's Resize.
        QTest::keyClicks(dialog->sizeField(), u"7"_qs);
        space = dialog->spaceLine()->text();
        QTest::keyClick(dialog->sizeField(), Qt::Key_Return);
        answered = true;
    });
    timer->start();
    chooseFromMenu(w, 0, u"Resize Disk…"_qs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }));
    EXPECT_TRUE(space.contains(u"may come to take up to"_qs)) << space.toStdString();

    ASSERT_TRUE(QTest::qWaitFor([&] { return w.vm(u"box"_qs)->config().diskGB == 7; }));
    EXPECT_EQ(QFileInfo(diskOf(u"box"_qs)).size(), 7 * GiB);
    EXPECT_EQ(SparseCopy::allocatedBytes(diskOf(u"box"_qs)), used);
    EXPECT_EQ(VMLibrary::all().first().diskGB, 7);
    EXPECT_TRUE(w.row(0)->content().detail.endsWith(u"7 GiB disk"_qs)) << w.row(0)->content().detail.toStdString();
    EXPECT_EQ(w.app->summary()->text(), u"box now has a 7 GiB disk; its root file system grows at its next boot."_qs);
}

TEST(DiskMenu, TakeAndRestoreASnapshotFromTheWindow) {
    MachinesWindow w;
    const QByteArray before(8192, 'a');
    addWithDisk(w, u"box"_qs, 1, before);
    w.open();

    chooseFromMenu(w, 0, u"Take Snapshot…"_qs);
    SnapshotsWindow* snapshots = waitForWindow<SnapshotsWindow>();
    ASSERT_NE(snapshots, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return snapshots->nameField()->hasFocus(); }));
    EXPECT_TRUE(snapshots->estimateLine()->text().startsWith(u"A snapshot is a full copy here"_qs) ||
                snapshots->estimateLine()->text().startsWith(u"Snapshots here are instant"_qs));
    QTest::keyClicks(snapshots->nameField(), u"before upgrade"_qs);
    QTest::keyClick(snapshots->nameField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snapshots->isBusy() && snapshots->list()->topLevelItemCount() == 1; }))
        << snapshots->statusLine()->text().toStdString();
    EXPECT_EQ(snapshots->list()->topLevelItem(0)->text(0), u"before upgrade"_qs);
    EXPECT_EQ(snapshots->statusLine()->text(), u"Done."_qs);

    // The guest changes the disk; the user restores.
    {
        QFile disk(diskOf(u"box"_qs));
        ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
        disk.write(QByteArray(8192, 'b'));
    }
    QTreeWidget* list = snapshots->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->topLevelItem(0)).center());
    ASSERT_TRUE(snapshots->restoreButton()->isEnabled());
    QString question;
    answerNextAlert([&](QMessageBox* alert) {
        question = alert->text();
        alertButton(alert, u"Restore"_qs)->click();
    });
    QTest::mouseClick(snapshots->restoreButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snapshots->isBusy() && head(diskOf(u"box"_qs), 8192) == before; }))
        << snapshots->statusLine()->text().toStdString();
    EXPECT_EQ(question, u"Restore box to “before upgrade”?"_qs);
    EXPECT_EQ(QFileInfo(diskOf(u"box"_qs)).size(), GiB);

    // While the machine runs, the window refuses and the menu's items are off.
    w.clickButton(0, VMRowContent::startStop);
    ASSERT_TRUE(w.waitForState(u"box"_qs, Kind::running));
    QTest::mouseClick(snapshots->restoreButton(), Qt::LeftButton);
    EXPECT_EQ(snapshots->statusLine()->text(), u"box is running. Stop it first."_qs);
    snapshots->close();
    QMenu* menu = openMenuAt(w, 0, u"Resize Disk…"_qs);
    EXPECT_EQ(menu, nullptr) << "a running machine's disk items are off";
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
}

TEST(DiskMenu, StartWithoutSavingChangesShowsOnTheRowAndTheConsoleHearsWhenItEnds) {
    MachinesWindow w;
    addWithDisk(w, u"box"_qs, 1, QByteArray(4096, 'x'));
    w.open();
    chooseFromMenu(w, 0, u"Start Without Saving Changes"_qs);
    ASSERT_TRUE(w.waitForState(u"box"_qs, Kind::running));
    EXPECT_TRUE(w.backends.last(u"box"_qs)->discardsChanges());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.row(0)->content().state.contains(u"changes not saved"_qs); }))
        << w.row(0)->content().state.toStdString();

    QSignalSpy notices(w.vm(u"box"_qs).get(), &VMInstance::notice);
    w.backends.last(u"box"_qs)->guestPowersOff();
    ASSERT_TRUE(w.waitForState(u"box"_qs, Kind::stopped));
    EXPECT_TRUE(notices.contains(QVariantList{VMInstance::changesGoneNotice()}));
    EXPECT_FALSE(w.row(0)->content().state.contains(u"changes not saved"_qs));
}

// An operation on the files (a long snapshot copy, here held by the test as another process would
// hold it) keeps the machine still: every way of starting or deleting it is refused in our words,
// and nothing reaches QEMU, whose own failure on the disk's lock would read as a broken machine.
TEST(DiskMenu, AnOperationUnderWayRefusesStartsAndDeletionInOurWords) {
    MachinesWindow w;
    addWithDisk(w, u"box"_qs, 1, QByteArray(4096, 'x'));
    w.open();
    const QString folder = QDir(VMLibrary::directory()).filePath(u"box"_qs);
    const QString refusal = u"Another operation on box is under way."_qs;
    {
        const MachineLock operation(folder, u"box"_qs);

        w.clickButton(0, VMRowContent::startStop);
        EXPECT_EQ(w.app->summary()->text(), refusal);
        chooseFromMenu(w, 0, u"Start Without Saving Changes"_qs);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.app->summary()->text() == refusal; }));

        // The console's Return starts the machine through the instance itself.
        QSignalSpy notices(w.vm(u"box"_qs).get(), &VMInstance::notice);
        w.vm(u"box"_qs)->start();
        EXPECT_TRUE(notices.contains(QVariantList{refusal}));

        bool asked = false;
        answerNextAlert([&](QMessageBox* alert) {
            asked = true;
            alertButton(alert, u"Delete"_qs)->click();
        });
        w.clickButton(0, VMRowContent::remove);
        ASSERT_TRUE(QTest::qWaitFor([&] { return asked && w.app->summary()->text() == refusal; }))
            << w.app->summary()->text().toStdString();
        EXPECT_TRUE(QFileInfo::exists(diskOf(u"box"_qs)));
        EXPECT_EQ(w.vm(u"box"_qs)->state().kind, Kind::stopped);
        EXPECT_EQ(w.backends.last(u"box"_qs), nullptr) << "nothing was launched";
    }

    // Once the operation is over, the same click starts it.
    w.clickButton(0, VMRowContent::startStop);
    ASSERT_TRUE(w.waitForState(u"box"_qs, Kind::running));
}

// The user closes the Snapshots window while a restore copies: the restore goes on, and once it has
// put the snapshot's files in place the machine takes the snapshot's record, not the one it had
// (more CPUs and a forward given meanwhile), so its next start and its next change use the right one.
TEST(DiskMenu, ClosingTheWindowDuringARestoreStillGivesTheMachineTheRestoredRecord) {
    MachinesWindow w;
    const QByteArray before(8192, 'a');
    addWithDisk(w, u"box"_qs, 1, before);
    w.open();
    SnapshotsWindow* snapshots = snapshotsWithBase(w);
    ASSERT_NE(snapshots, nullptr);
    const VMConfig taken = w.vm(u"box"_qs)->config();
    VMConfig changed = taken;
    changed.cpus = 4;
    changed.forwards = {{80, 18081}};
    VMLibrary::save(changed);
    w.manager->all();
    ASSERT_EQ(w.vm(u"box"_qs)->config(), changed);
    {
        QFile disk(diskOf(u"box"_qs));
        ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
        disk.write(QByteArray(8192, 'b'));
    }

    const CopyHold copy;
    const auto release = qScopeGuard([&] { *copy.hold = false; });
    snapshots->setStore(copy.store());
    QPointer<SnapshotsWindow> window(snapshots);
    restoreTheSnapshot(snapshots);
    if (!QTest::qWaitFor([&] { return copy.held->load(); }, 3000))
        GTEST_SKIP() << "copies share blocks here: a restore is instant";
    QTest::keyClick(snapshots, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); })) << "the window was closed, not kept";
    EXPECT_FALSE(w.app->actions().diskOperations().isEmpty());

    *copy.hold = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.app->actions().diskOperations().isEmpty(); }));
    EXPECT_EQ(head(diskOf(u"box"_qs), 8192), before);
    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{taken});
    EXPECT_EQ(w.vm(u"box"_qs)->config(), taken);
}

// Quit while a snapshot is taken or restored: the question names the operation, its copy is
// stopped (no half snapshot left, a restore leaves the machine as it was), and the program ends only
// once the operation has let go of the machine's lock and its worker, not while the copy goes on.
TEST(DiskMenu, QuitDuringASnapshotOrRestoreNamesItStopsItAndEndsWithTheMachineFree) {
    for (const bool restoring : {false, true}) {
        SCOPED_TRACE(restoring ? "restore" : "snapshot");
        MachinesWindow w;
        addWithDisk(w, u"box"_qs, 1, QByteArray(8192, 'a'));
        w.open();
        const QString folder = QDir(VMLibrary::directory()).filePath(u"box"_qs);
        SnapshotsWindow* snapshots = nullptr;
        if (restoring) {
            snapshots = snapshotsWithBase(w);
            ASSERT_NE(snapshots, nullptr);
            QFile disk(diskOf(u"box"_qs));
            ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
            disk.write(QByteArray(8192, 'b'));
        } else {
            chooseFromMenu(w, 0, u"Take Snapshot…"_qs);
            snapshots = waitForWindow<SnapshotsWindow>();
            ASSERT_NE(snapshots, nullptr);
        }
        const CopyHold copy;
        // However the test ends, the held copy is let go: the pool's worker must end with it.
        const auto release = qScopeGuard([&] { *copy.hold = false; });
        snapshots->setStore(copy.store());
        if (restoring) {
            restoreTheSnapshot(snapshots);
        } else {
            QTest::keyClicks(snapshots->nameField(), u"before upgrade"_qs);
            QTest::keyClick(snapshots->nameField(), Qt::Key_Return);
        }
        if (!QTest::qWaitFor([&] { return copy.held->load(); }, 3000))
            GTEST_SKIP() << "copies share blocks here: they are instant";
        EXPECT_TRUE(MachineLock::operationUnderWay(folder));

        QString informative;
        answerNextAlert([&](QMessageBox* alert) {
            informative = alert->informativeText();
            alertButton(alert, u"Quit"_qs)->click();
        });
        chooseFromMenuBar(w, u"Quit Tovra Machines"_qs);
        EXPECT_EQ(
            informative,
            restoring
                ? u"box is still being restored to “base”; the restore will be stopped and box left as it was."_qs
                : u"The snapshot “before upgrade” of box is still being taken; it will be stopped and its copy removed."_qs);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.terminated == 1; }, 5000));
        EXPECT_FALSE(MachineLock::operationUnderWay(folder)) << "the process would end holding the machine";
        EXPECT_TRUE(w.app->actions().diskOperations().isEmpty());
        const VMConfig config = w.vm(u"box"_qs)->config();
        EXPECT_EQ(SnapshotStore::list(config).size(), restoring ? 1 : 0);
        const QStringList leftovers = QDir(QDir(folder).filePath(QLatin1String(VMFiles::snapshots)))
                                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(leftovers.size(), restoring ? 1 : 0) << leftovers.join(u' ').toStdString();
        EXPECT_EQ(QDir(folder)
                      .entryList({QLatin1String(VMFiles::restoringPrefix) + u"*"_qs},
                                 QDir::AllEntries | QDir::Hidden)
                      .size(),
                  0);
        if (restoring) {
            EXPECT_EQ(head(diskOf(u"box"_qs), 8192), QByteArray(8192, 'b')) << "the machine is as it was";
        }
    }
}
