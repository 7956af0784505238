#pragma once

#include "ImageCacheWindow.h"
#include "MachinesTexts.h"
#include "NewVMForm.h"
#include "SnapshotsWindow.h"
#include "VMRowView.h"
#include "machines/library/BaseImageCache.h"
#include "machines/library/VMConfig.h"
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

class PortForwardDialog;
class RowHost;
class VMInstance;
class VMManager;
class VMScheduler;
class VMTimer;

// The controller of the machines window: keeps the list in step with the registry, refreshes the rows
// every 2 seconds while the window shows, answers the list's keys, runs the row actions (start or stop,
// console, SSH, delete) and makes machines from the form. Main thread only; background work comes
// back there and checks that the controller still exists.
class MachinesApp : public QObject {
    Q_OBJECT
public:
    // Opens a terminal window titled `title` running `arguments` (program first); false when none
    // could be started (not reported: the terminal launcher's failures are silent).
    using TerminalLauncher = std::function<bool(const QString& title, const QStringList& arguments)>;
    using ConsoleOpener = std::function<void(const std::shared_ptr<VMInstance>&)>;
    // Makes a machine (the creation pipeline; tests hand in their own).
    // Makes the machine; `cancellation` is set when the program quits during the creation.
    using Creator = std::function<QCoro::Task<VMConfig>(NewVMForm::Request request, VMLibrary::Progress progress,
                                                        std::shared_ptr<Cancellation> cancellation)>;

    static constexpr double refreshSeconds = 2;
    static constexpr double stopTimeoutSeconds = 30;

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
    // The image cache window, made the first time.
    void showImageCache();
    // The menu item "Add Machines to SSH Configuration…".
    void addMachinesToSSHConfiguration();
    ImageCacheWindow* imageCache() const { return m_imageCache; }
    void applyColors();
    void select(const std::shared_ptr<VMInstance>& vm);
    void startStop(const std::shared_ptr<VMInstance>& vm);
    void ssh(const std::shared_ptr<VMInstance>& vm);
    // "Forward a Port…": the machine's forward dialog, one at a time (another machine's closes).
    void forwardPort(const std::shared_ptr<VMInstance>& vm);
    PortForwardDialog* forwardDialog() const;
    // The console window, unless the record must not run.
    void openConsole(const std::shared_ptr<VMInstance>& vm);
    void deleteVM(const std::shared_ptr<VMInstance>& vm);
    // The row menu's disk items.
    void startWithoutSavingChanges(const std::shared_ptr<VMInstance>& vm);
    void resizeDisk(const std::shared_ptr<VMInstance>& vm);
    // The machine's snapshot window, made the first time; `forTaking` puts the keyboard on the name.
    void showSnapshots(const std::shared_ptr<VMInstance>& vm, bool forTaking);
    SnapshotsWindow* snapshotsWindow(const QString& id) const { return m_snapshots.value(id); }
    void updateSummary();
    void vmsChanged();
    void create(const NewVMForm::Request& request);
    void configChanged();
    int titlebarInset() const;
    // One tick of the 2-second refresh: the rows re-read their machines while the window shows.
    void tick();

    void setTerminalLauncher(TerminalLauncher launcher) { m_openTerminal = std::move(launcher); }
    void setConsoleOpener(ConsoleOpener opener) { m_openConsole = std::move(opener); }
    void setCreator(Creator creator) { m_create = std::move(creator); }
    // The rows' clock for uptimes; the rows are built anew with it.
    void setClock(VMRowView::Clock clock) {
        m_clock = std::move(clock);
        rebuildRows();
    }

    // --- state, for the shell, the self-check and tests ---
    const QList<std::shared_ptr<VMInstance>>& vms() const { return m_vms; }
    const std::optional<QString>& selectedID() const { return m_selectedID; }
    const std::optional<QString>& message() const { return m_message; }
    bool isCreating() const { return m_creating; }
    // The name being created, while a creation is under way.
    std::optional<QString> creationUnderWay() const;
    // Asks the creation under way to stop; it ends soon after with creationFinished(""), its files
    // removed. Nothing happens without one.
    void cancelCreation();
    // A creation run outside the form (the self-check's) made known to the shell the same way: named
    // in the quit question and stopped by a quit. endCreation() emits creationFinished(id).
    std::shared_ptr<Cancellation> beginCreation(const QString& name);
    void endCreation(const QString& id);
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
    QCoro::Task<> runCreation(NewVMForm::Request request);
    void rebuildRows();
    void updateEmpty();
    std::optional<int> selectedIndex() const;
    void openTerminal(const QString& title, const QStringList& arguments);

    VMManager& m_manager;
    VMScheduler& m_scheduler;
    MachinesTexts::Host m_host;

    // What the window builds and keeps between refreshes.
    QPointer<FlippedView> m_view;
    std::unique_ptr<VMTimer> m_timer;
    QList<std::shared_ptr<VMInstance>> m_vms;
    std::optional<QString> m_selectedID;
    std::optional<QString> m_message;
    bool m_creating = false;
    QString m_creatingName;
    std::shared_ptr<Cancellation> m_cancellation;
    QScrollArea* m_scroll = nullptr;
    FlippedView* m_doc = nullptr;
    QLabel* m_heading = nullptr;
    QLabel* m_summary = nullptr;
    QPushButton* m_newButton = nullptr;
    NewVMForm* m_form = nullptr;
    QPointer<ImageCacheWindow> m_imageCache;
    QHash<QString, QPointer<SnapshotsWindow>> m_snapshots;
    QPointer<PortForwardDialog> m_forwardDialog;
    QList<VMRowView*> m_rows;
    QLabel* m_empty = nullptr;
    double m_rowHeight = 52;

    RowHost* m_rowHost = nullptr;
    int m_rebuilds = 0;
    TerminalLauncher m_openTerminal;
    ConsoleOpener m_openConsole;
    Creator m_create;
    VMRowView::Clock m_clock;
};

} // namespace tovra::machines
