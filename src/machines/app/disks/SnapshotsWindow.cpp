/*
 * Snapshot actions share one course: a slot checks its input, refuses while something runs, asks
 * before data is lost, and hands perform() a closure with its own copies of what it needs.
 * perform() marks the window busy, registers the operation and starts the closure through
 * offThread(). finish() waits for the result, delivers a restored record, ends the operation and
 * only then touches the window, if it still exists. m_busy spans both and holds back the buttons,
 * further actions and the estimate. Tree rows and m_snapshots share their indexes, so reload()
 * rebuilds them together.
 */
#include "SnapshotsWindow.h"

#include "machines/library/base/VMError.h"
#include "machines/library/disks/SnapshotStore.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/OffThread.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tovra::machines {

// The removal is given neither progress nor a stop flag, so a deletion that has begun runs to its
// end even when the program quits; take and restore receive both.
SnapshotsWindow::Store SnapshotsWindow::Store::snapshotStore() {
    return {
        [](const VMConfig& config, const QString& name, const SparseCopy::Progress& progress,
           const SparseCopy::Stop& stop) { return SnapshotStore::take(config, name, progress, stop); },
        [](const VMConfig& config, const Snapshot& snapshot, const SparseCopy::Progress& progress,
           const SparseCopy::Stop& stop) { return SnapshotStore::restore(config, snapshot, progress, stop); },
        [](const VMConfig& config, const Snapshot& snapshot) { SnapshotStore::remove(config, snapshot); }};
}

// Builds the widgets only: the list and the estimate stay empty until present() or reload() reads
// them.
SnapshotsWindow::SnapshotsWindow(const VMConfig& config, Running running, Restored restored,
                                 DiskOperations* operations, QWidget* parent)
    : QDialog(parent), m_config(config), m_running(std::move(running)), m_restored(std::move(restored)),
      m_operations(operations) {
    setWindowTitle(QStringLiteral("Snapshots of %1").arg(config.name));
    resize(560, 380);
    auto* layout = new QVBoxLayout(this);

    auto* takeRow = new QHBoxLayout;
    m_name = new QLineEdit(this);
    m_name->setPlaceholderText(QStringLiteral("Snapshot name, e.g. before upgrade"));
    m_name->setMaxLength(SnapshotStore::maximumNameLength);
    m_take = new QPushButton(QStringLiteral("Take Snapshot"), this);
    takeRow->addWidget(m_name, 1);
    takeRow->addWidget(m_take);
    layout->addLayout(takeRow);
    m_estimate = new QLabel(this);
    layout->addWidget(m_estimate);

    m_list = new QTreeWidget(this);
    m_list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Taken"), QStringLiteral("Size")});
    m_list->setRootIsDecorated(false);
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(m_list, 1);

    auto* actions = new QHBoxLayout;
    m_restore = new QPushButton(QStringLiteral("Restore"), this);
    m_delete = new QPushButton(QStringLiteral("Delete"), this);
    // Return in the name field takes a snapshot; no button may catch it first.
    for (QPushButton* button : {m_take, m_restore, m_delete})
        button->setAutoDefault(false);
    actions->addWidget(m_restore);
    actions->addWidget(m_delete);
    actions->addStretch(1);
    layout->addLayout(actions);
    m_progress = new QProgressBar(this);
    // Thousandths of the work, not bytes: a disk's byte count would overflow the bar's int range.
    m_progress->setRange(0, 1000);
    m_progress->hide();
    layout->addWidget(m_progress);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    connect(m_take, &QPushButton::clicked, this, &SnapshotsWindow::take);
    // Return arrives here even while the Take button is disabled, so take() checks the name and
    // the busy state itself.
    connect(m_name, &QLineEdit::returnPressed, this, &SnapshotsWindow::take);
    connect(m_name, &QLineEdit::textChanged, this, &SnapshotsWindow::updateButtons);
    connect(m_restore, &QPushButton::clicked, this, &SnapshotsWindow::restoreSelected);
    connect(m_delete, &QPushButton::clicked, this, &SnapshotsWindow::deleteSelected);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &SnapshotsWindow::updateButtons);
}

QString SnapshotsWindow::sizeText(const Snapshot& snapshot) {
    return snapshot.instant ? QStringLiteral("instant") : ByteCountFormatter::binary(snapshot.bytes);
}

QString SnapshotsWindow::estimateText(bool instant, qint64 bytes) {
    if (instant) return QStringLiteral("Snapshots here are instant: they share the disk's blocks.");
    return QStringLiteral("A snapshot is a full copy here: it takes %1.").arg(ByteCountFormatter::binary(bytes));
}

// The sentence names the snapshot first, so the arguments go in swapped: machine “Dev” and
// snapshot “clean” give “The snapshot “clean” of Dev…”. Both go through one arg() call, which
// leaves a “%1” or “%2” inside a name as it is; two chained calls would replace it.
QString SnapshotsWindow::takingText(const QString& machine, const QString& snapshot) {
    return QStringLiteral(
               "The snapshot “%1” of %2 is still being taken; it will be stopped and its copy removed.")
        .arg(snapshot, machine);
}

QString SnapshotsWindow::restoringText(const QString& machine, const QString& snapshot) {
    return QStringLiteral(
               "%1 is still being restored to “%2”; the restore will be stopped and %1 left as it was.")
        .arg(machine, snapshot);
}

// Promises a wait rather than a stop, unlike the other two, because the deletion's work never
// looks at its stop flag.
QString SnapshotsWindow::deletingText(const QString& machine, const QString& snapshot) {
    return QStringLiteral(
               "The snapshot “%1” of %2 is still being deleted; Tovra Machines quits once it is gone.")
        .arg(snapshot, machine);
}

void SnapshotsWindow::present(bool forTaking) {
    reload();
    show();
    raise();
    activateWindow();
    if (forTaking) m_name->setFocus(Qt::OtherFocusReason);
}

void SnapshotsWindow::reload() {
    // Clearing the tree loses the selection, so it is remembered here and found again by the
    // snapshot's folder.
    const std::optional<Snapshot> wasSelected = selected();
    // Replaced before the rows are made: selecting a row below fires updateButtons(), whose
    // selected() looks the row's index up in this list.
    m_snapshots = SnapshotStore::list(m_config);
    m_list->clear();
    for (const Snapshot& snapshot : std::as_const(m_snapshots)) {
        auto* item = new QTreeWidgetItem(m_list, {snapshot.name, QLocale().toString(snapshot.taken.toLocalTime(), QLocale::ShortFormat),
                                                  sizeText(snapshot)});
        if (wasSelected && wasSelected->folder == snapshot.folder) item->setSelected(true);
    }
    // While an operation runs the old estimate stays; finish() clears m_busy before it reloads,
    // which brings the line up to date.
    if (!m_busy) {
        const SnapshotStore::Estimate estimate = SnapshotStore::estimate(m_config);
        m_estimate->setText(estimateText(estimate.instant, estimate.bytes));
    }
    updateButtons();
}

// Maps the selected row to the entry with the same index, which holds only while the tree keeps
// the order in which reload() filled it. Sorting the tree would make Restore and Delete act on
// another snapshot.
std::optional<Snapshot> SnapshotsWindow::selected() const {
    const QList<QTreeWidgetItem*> items = m_list->selectedItems();
    if (items.isEmpty()) return std::nullopt;
    const int index = m_list->indexOfTopLevelItem(items.first());
    if (index < 0 || index >= m_snapshots.size()) return std::nullopt;
    return m_snapshots.at(index);
}

void SnapshotsWindow::updateButtons() {
    // Spaces alone don't count as a name, matching the trimming in take().
    m_take->setEnabled(!m_busy && !m_name->text().trimmed().isEmpty());
    m_restore->setEnabled(!m_busy && selected().has_value());
    m_delete->setEnabled(!m_busy && selected().has_value());
}

// True means the caller must give up; the reason is then already in the status line. An empty
// m_running counts as a machine that isn't running.
bool SnapshotsWindow::refuseWhileRunning() {
    if (m_busy) {
        m_status->setText(QStringLiteral("Another operation on %1 is under way.").arg(m_config.name));
        return true;
    }
    if (m_running && m_running()) {
        m_status->setText(QStringLiteral("%1 is running. Stop it first.").arg(m_config.name));
        return true;
    }
    return false;
}

bool SnapshotsWindow::confirm(const QString& text, const QString& informative, const QString& action) {
    // exec() runs its own event loop, in which the window can go away; the answer is then no, and
    // callers return without touching a member.
    QPointer<SnapshotsWindow> self(this);
    QMessageBox alert(this);
    alert.setIcon(QMessageBox::Warning);
    alert.setText(text);
    alert.setInformativeText(informative);
    QPushButton* proceed = alert.addButton(action, QMessageBox::AcceptRole);
    alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(proceed);
    alert.exec();
    return self && alert.clickedButton() == proceed;
}

void SnapshotsWindow::take() {
    const QString name = m_name->text().trimmed();
    if (const QString problem = SnapshotStore::nameProblem(name); !problem.isEmpty()) {
        m_status->setText(problem);
        return;
    }
    if (refuseWhileRunning()) return;
    // The work may outlive the window and runs on another thread, so it gets copies of the record,
    // the name and the store's function, never `this`.
    const VMConfig config = m_config;
    perform(QStringLiteral("Taking the snapshot “%1”…").arg(name), takingText(config.name, name),
            [config, name, take = m_store.take](SparseCopy::Progress progress,
                                                SparseCopy::Stop stop) -> std::optional<VMConfig> {
                take(config, name, progress, stop);
                // Only a restore yields a new record; an empty result leaves m_config as it is.
                return std::nullopt;
            });
}

void SnapshotsWindow::restoreSelected() {
    // A copy, not a reference into m_snapshots: a reload while the question is open would replace
    // that list.
    const std::optional<Snapshot> snapshot = selected();
    if (!snapshot || refuseWhileRunning()) return;
    if (!confirm(QStringLiteral("Restore %1 to “%2”?").arg(m_config.name, snapshot->name),
                 QStringLiteral("What changed on its disk since the snapshot is lost. The snapshot stays."),
                 QStringLiteral("Restore")))
        return;
    const VMConfig config = m_config;
    perform(QStringLiteral("Restoring “%1”…").arg(snapshot->name), restoringText(config.name, snapshot->name),
            [config, snapshot = *snapshot, restore = m_store.restore](
                SparseCopy::Progress progress, SparseCopy::Stop stop) -> std::optional<VMConfig> {
                return restore(config, snapshot, progress, stop);
            });
}

void SnapshotsWindow::deleteSelected() {
    const std::optional<Snapshot> snapshot = selected();
    if (!snapshot || refuseWhileRunning()) return;
    if (!confirm(QStringLiteral("Delete the snapshot “%1”?").arg(snapshot->name),
                 QStringLiteral("It is erased, not moved to the Trash."), QStringLiteral("Delete")))
        return;
    const VMConfig config = m_config;
    perform(QStringLiteral("Deleting “%1”…").arg(snapshot->name), deletingText(config.name, snapshot->name),
            [config, snapshot = *snapshot,
             remove = m_store.remove](SparseCopy::Progress, SparseCopy::Stop) -> std::optional<VMConfig> {
                remove(config, snapshot);
                return std::nullopt;
            });
}

// Builds the work outside the coroutine below: g++ 12 mishandles lambdas made in a coroutine's body.
void SnapshotsWindow::perform(const QString& status, const QString& underWay, Work work) {
    // Set before the work starts, so that a second action is refused from here until finish()
    // resets it.
    m_busy = true;
    updateButtons();
    m_status->setText(status);
    // Only reset here; the first progress report shows the bar.
    m_progress->setValue(0);
    QPointer<QProgressBar> bar(m_progress);
    // Heard on the copying thread; shown on the main thread, if the window is still there.
    SparseCopy::Progress progress = [bar](qint64 done, qint64 total) {
        // An unknown or empty total would divide by zero.
        if (total <= 0) return;
        // Multiplied first, since done / total in whole numbers would be 0 until the end: 3 GiB of
        // 12 GiB gives 250, a quarter of the bar.
        const int value = int(done * 1000 / total);
        QMetaObject::invokeMethod(
            qApp,
            [bar, value] {
                if (!bar) return;
                bar->show();
                bar->setValue(value);
            },
            Qt::QueuedConnection);
    };
    // Known to the program until it ends, so that a quit names it, stops it and waits for it.
    const DiskOperations::Stop operation =
        m_operations ? m_operations->begin(underWay) : std::make_shared<std::atomic_bool>(false);
    // The closure shares ownership of the flag, so the copying thread can still read it after the
    // operation has been removed from the list.
    SparseCopy::Stop stop = [operation] { return operation->load(); };
    finish(offThread([work = std::move(work), progress, stop] { return work(progress, stop); }), operation);
}

QCoro::Task<> SnapshotsWindow::finish(QCoro::Task<std::optional<VMConfig>> work,
                                      DiskOperations::Stop operation) {
    QPointer<SnapshotsWindow> self(this);
    // Taken before the wait: the window may be closed (and gone) before the work ends, and what
    // follows the work must happen all the same.
    const Restored inForce = m_restored;
    const QPointer<DiskOperations> operations = m_operations;
    QString error;
    // Stays empty after a failure as well as after a take or a deletion, so neither passes on a
    // record.
    std::optional<VMConfig> restored;
    try {
        restored = co_await std::move(work);
    } catch (const VMError& failure) {
        error = failure.message();
    } catch (const std::exception& failure) {
        error = QString::fromLocal8Bit(failure.what());
    }
    // The machine's files now hold the snapshot's record: the machine takes it whether or not this
    // window is still there, or its next start and its next change would use the old one.
    if (restored && inForce) inForce(*restored);
    // Comes after the record is delivered: end() may emit allEnded(), which a quit waits for, and
    // the process could otherwise go before the machine has its restored record. Reached after a
    // failure too, or the operation would count as under way for good.
    if (operations) operations->end(operation);
    if (!self) co_return;
    m_busy = false;
    m_progress->hide();
    // Before reload(), which lists and estimates from m_config.
    if (restored) m_config = *restored;
    // After a failure the typed name stays for another try.
    if (error.isEmpty()) m_name->clear();
    m_status->setText(error.isEmpty() ? QStringLiteral("Done.") : error);
    reload();
    // Last, so that a listener finds the window idle and its list fresh.
    emit finished(error);
}

} // namespace tovra::machines
