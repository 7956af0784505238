#pragma once

#include "machines/app/disks/SnapshotsWindow.h"
#include "machines/app/images/ImageCacheWindow.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tovra::machines {

class PortForwardDialog;
class VMInstance;
class VMManager;

// What a machine row's buttons and menu do: start or stop, the console, SSH, a port forward, delete,
// the disk items, and the windows they open (one forward dialog at a time, a snapshots window per
// machine, the image cache). Results come back as messages for the summary line and as requests to
// read the list again. Main thread only.
class MachineActions : public QObject {
    Q_OBJECT
public:
    // Opens a terminal window titled `title` running `arguments` (program first); false when none
    // could be started (not reported: the terminal launcher's failures are silent).
    using TerminalLauncher = std::function<bool(const QString& title, const QStringList& arguments)>;
    using ConsoleOpener = std::function<void(const std::shared_ptr<VMInstance>&)>;

    static constexpr double stopTimeoutSeconds = 30;

    // Alerts and windows open over `view`'s window and take its palette, while it exists.
    MachineActions(VMManager& manager, QWidget* view, QObject* parent = nullptr);
    ~MachineActions() override;

    void startStop(const std::shared_ptr<VMInstance>& vm);
    // The row menu's "Restart": a shutdown as the stop button does it, then a start (in the same
    // saving mode) once the machine is stopped. Refused with the summary's words where a start
    // would be, and for a machine that is not running.
    void restart(const std::shared_ptr<VMInstance>& vm);
    // The row menu's "Force Stop": the power pulled at once, for any machine that runs.
    void forceStop(const std::shared_ptr<VMInstance>& vm);
    // The console window, unless the record must not run.
    void openConsole(const std::shared_ptr<VMInstance>& vm);
    // The console window of a machine just made, without asking.
    void showConsole(const std::shared_ptr<VMInstance>& vm);
    void ssh(const std::shared_ptr<VMInstance>& vm);
    // "Forward a Port…": the machine's forward dialog, one at a time (another machine's closes).
    void forwardPort(const std::shared_ptr<VMInstance>& vm);
    PortForwardDialog* forwardDialog() const;
    void deleteVM(const std::shared_ptr<VMInstance>& vm);
    // The row menu's disk items.
    void startWithoutSavingChanges(const std::shared_ptr<VMInstance>& vm);
    void resizeDisk(const std::shared_ptr<VMInstance>& vm);
    // The machine's snapshot window, made the first time; `forTaking` puts the keyboard on the name.
    void showSnapshots(const std::shared_ptr<VMInstance>& vm, bool forTaking);
    SnapshotsWindow* snapshotsWindow(const QString& id) const { return m_snapshots.value(id); }
    // The snapshot windows' operations under way, which may outlive their windows.
    DiskOperations& diskOperations() const { return *m_diskOperations; }
    // The image cache window, made the first time.
    void showImageCache();
    ImageCacheWindow* imageCache() const { return m_imageCache; }
    // The menu item "Add Machines to SSH Configuration…".
    void addMachinesToSSHConfiguration();

    void setTerminalLauncher(TerminalLauncher launcher) { m_openTerminal = std::move(launcher); }
    void setConsoleOpener(ConsoleOpener opener) { m_openConsole = std::move(opener); }

signals:
    // The summary line's message: a refusal, an error, a result, or none to clear it.
    void message(const std::optional<QString>& text);
    // The machines changed in place (a start): the rows are to be refreshed.
    void machinesChanged();
    // The list is to be read again (a machine deleted, a disk grown, a snapshot restored).
    void reloadWanted();

private:
    QWidget* alertParent() const;
    void openTerminal(const QString& title, const QStringList& arguments);

    VMManager& m_manager;
    QPointer<QWidget> m_view;
    QPointer<ImageCacheWindow> m_imageCache;
    QHash<QString, QPointer<SnapshotsWindow>> m_snapshots;
    DiskOperations* m_diskOperations = nullptr;
    QPointer<PortForwardDialog> m_forwardDialog;
    TerminalLauncher m_openTerminal;
    ConsoleOpener m_openConsole;
};

} // namespace tovra::machines
