#pragma once

#include "MachineActions.h"
#include "MachinesTexts.h"
#include "VMRowView.h"
#include "machines/app/form/CreationRun.h"
#include "machines/app/form/NewVMForm.h"
#include "machines/library/images/BaseImageCache.h"
#include "machines/library/records/VMConfig.h"
#include "shared/ui/FlippedView.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QKeyEvent;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tovra::machines {

class RowHost;
class VMInstance;
class VMManager;
class VMScheduler;
class VMTimer;

// The controller of the machines window: keeps the list in step with the registry, refreshes the rows
// every 2 seconds while the window shows, answers the list's keys and lays the window out. What the
// rows do is MachineActions'; the form's creation is CreationRun's. Main thread only; background work
// comes back there and checks that the controller still exists.
class MachinesApp : public QObject {
    Q_OBJECT
public:
    static constexpr double refreshSeconds = 2;

    // What this computer offers: acceleration, and the network mode of the settings file.
    static MachinesTexts::Host currentHost();
    // The account name guests log in with.
    static QString loginName();

    MachinesApp(VMManager& manager, VMScheduler& scheduler, MachinesTexts::Host host,
                QObject* parent = nullptr);
    ~MachinesApp() override;

    FlippedView* view() const { return m_view; }

    bool handleKey(QKeyEvent* event);
    // The list's page or one of its rows holds the keyboard.
    bool listHasFocus() const;
    void focus();
    void shutdown();

    void reload();
    void layout();
    void toggleForm();
    void applyColors();
    void select(const std::shared_ptr<VMInstance>& vm);
    // What the rows' buttons and menus do, and the windows they open.
    MachineActions& actions() const { return *m_actions; }
    // The creation under way, from the form or the self-check.
    CreationRun& creation() const { return *m_creation; }
    void updateSummary();
    void vmsChanged();
    void configChanged();
    int titlebarInset() const;
    // One tick of the 2-second refresh: the rows re-read their machines while the window shows.
    void tick();

    // The rows' clock for uptimes; the rows are built anew with it.
    void setClock(VMRowView::Clock clock) {
        m_clock = std::move(clock);
        rebuildRows();
    }

    // --- state, for the shell, the self-check and tests ---
    const QList<std::shared_ptr<VMInstance>>& vms() const { return m_vms; }
    const std::optional<QString>& selectedID() const { return m_selectedID; }
    const std::optional<QString>& message() const { return m_message; }
    bool hasTimer() const { return m_timer != nullptr; }
    QScrollArea* scroll() const { return m_scroll; }
    FlippedView* doc() const { return m_doc; }
    QLabel* heading() const { return m_heading; }
    QLabel* summary() const { return m_summary; }
    QPushButton* newButton() const { return m_newButton; }
    NewVMForm* form() const { return m_form; }
    const QList<VMRowView*>& rows() const { return m_rows; }
    QLabel* emptyLabel() const { return m_empty; }
    // How many times the rows were built anew (not refreshed in place).
    int rebuilds() const { return m_rebuilds; }

signals:
    // A creation finished: the new machine's id, or an empty id after a failure.
    void creationFinished(const QString& id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildRows();
    void updateEmpty();
    std::optional<int> selectedIndex() const;

    VMManager& m_manager;
    VMScheduler& m_scheduler;
    MachinesTexts::Host m_host;

    // What the window builds and keeps between refreshes.
    QPointer<FlippedView> m_view;
    std::unique_ptr<VMTimer> m_timer;
    QList<std::shared_ptr<VMInstance>> m_vms;
    std::optional<QString> m_selectedID;
    std::optional<QString> m_message;
    QScrollArea* m_scroll = nullptr;
    FlippedView* m_doc = nullptr;
    QLabel* m_heading = nullptr;
    QLabel* m_summary = nullptr;
    QPushButton* m_newButton = nullptr;
    NewVMForm* m_form = nullptr;
    QList<VMRowView*> m_rows;
    QLabel* m_empty = nullptr;
    double m_rowHeight = 52;

    RowHost* m_rowHost = nullptr;
    int m_rebuilds = 0;
    VMRowView::Clock m_clock;
    std::unique_ptr<MachineActions> m_actions;
    CreationRun* m_creation = nullptr;
};

} // namespace tovra::machines
