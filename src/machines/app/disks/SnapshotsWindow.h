#pragma once

#include "DiskOperations.h"
#include "machines/library/disks/Snapshot.h"
#include "machines/library/disks/SparseCopy.h"
#include "machines/library/records/VMConfig.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace tovra::machines {

// One machine's snapshots: a name field with "Take Snapshot" and what taking one costs (instant, or
// the room a full copy takes), the list (name, time, "instant" or size), Restore and Delete, each
// asked first. The copies run off the main thread with their progress shown; while one runs, or
// while the machine runs, every action is refused with a line saying why. An operation goes on when
// the window is closed: it is registered with `operations` until it ends, and a restore's record
// reaches `restored` either way.
class SnapshotsWindow : public QDialog {
    Q_OBJECT
public:
    // Whether the machine runs now (the window asks before each action).
    using Running = std::function<bool()>;
    // A restore put this record in force.
    using Restored = std::function<void(const VMConfig&)>;

    // What the window's actions run, off the main thread: SnapshotStore's, unless a test hands in
    // its own.
    struct Store {
        std::function<Snapshot(const VMConfig&, const QString& name, const SparseCopy::Progress&,
                               const SparseCopy::Stop&)>
            take;
        std::function<VMConfig(const VMConfig&, const Snapshot&, const SparseCopy::Progress&,
                               const SparseCopy::Stop&)>
            restore;
        std::function<void(const VMConfig&, const Snapshot&)> remove;
        static Store snapshotStore();
    };

    SnapshotsWindow(const VMConfig& config, Running running, Restored restored, DiskOperations* operations,
                    QWidget* parent = nullptr);
    void setStore(Store store) { m_store = std::move(store); }

    // Shows and raises the window with the list read anew; `forTaking` puts the keyboard in the
    // name field.
    void present(bool forTaking);
    void reload();
    // The record of a machine whose record changed (a resize).
    void setConfig(const VMConfig& config) { m_config = config; }

    // The size column: "instant", or what the copies took.
    static QString sizeText(const Snapshot& snapshot);
    static QString estimateText(bool instant, qint64 bytes);
    // What the quit question says of each operation under way.
    static QString takingText(const QString& machine, const QString& snapshot);
    static QString restoringText(const QString& machine, const QString& snapshot);
    static QString deletingText(const QString& machine, const QString& snapshot);

    QLineEdit* nameField() const { return m_name; }
    QPushButton* takeButton() const { return m_take; }
    QPushButton* restoreButton() const { return m_restore; }
    QPushButton* deleteButton() const { return m_delete; }
    QTreeWidget* list() const { return m_list; }
    QLabel* estimateLine() const { return m_estimate; }
    QLabel* statusLine() const { return m_status; }
    QProgressBar* progress() const { return m_progress; }
    const QList<Snapshot>& snapshots() const { return m_snapshots; }
    bool isBusy() const { return m_busy; }

signals:
    // An operation ended: `error` is empty after a success.
    void finished(const QString& error);

private:
    void take();
    void restoreSelected();
    void deleteSelected();
    std::optional<Snapshot> selected() const;
    bool refuseWhileRunning();
    bool confirm(const QString& text, const QString& informative, const QString& action);
    void updateButtons();
    using Work = std::function<std::optional<VMConfig>(SparseCopy::Progress, SparseCopy::Stop)>;
    void perform(const QString& status, const QString& underWay, Work work);
    QCoro::Task<> finish(QCoro::Task<std::optional<VMConfig>> work, DiskOperations::Stop operation);

    VMConfig m_config;
    Running m_running;
    Restored m_restored;
    QPointer<DiskOperations> m_operations;
    Store m_store = Store::snapshotStore();
    QList<Snapshot> m_snapshots;
    bool m_busy = false;
    QLineEdit* m_name = nullptr;
    QPushButton* m_take = nullptr;
    QLabel* m_estimate = nullptr;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_restore = nullptr;
    QPushButton* m_delete = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
};

} // namespace tovra::machines
