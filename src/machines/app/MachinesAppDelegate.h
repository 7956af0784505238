#pragma once

#include "MachinesTexts.h"
#include "shared/ui/MainWindow.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;
class QMenuBar;
#include <QMessageBox>

namespace tovra {
class SettingsBus;
class SignalWatch;
class SingleInstance;
} // namespace tovra

namespace tovra::machines {

class ControlServer;
class MachinesApp;
class VMManager;
class VMScheduler;
class VMTimer;

// The program's shell: the menus, the main window around the machine list, the settings, the keyboard
// forwarded to the list, and the one gate every quit goes through (the Quit item, the platform's quit
// request, a termination signal): with machines running it asks first (unless a signal or the
// self-check asked), shuts them down and ends the process once they are off or 17 seconds have passed.
class MachinesAppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr double quitStopSeconds = 15;
    // However a signal's quit goes, the process ends this long after the first signal.
    static constexpr std::chrono::seconds signalWatchdog{30};

    enum class TerminateReply { cancel, now, later };

    MachinesAppDelegate(VMManager& manager, VMScheduler& scheduler, MachinesTexts::Host host,
                        QObject* parent = nullptr);
    ~MachinesAppDelegate() override;

    void applicationDidFinishLaunching();
    void buildMenus();
    void applyTitlebar();
    // The quit gate: what a quit request gets. `later` ends the process through terminate().
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    void showMachines();

    // Asks to quit the way the Quit item does; ends the process at once when the gate answers `now`.
    void requestQuit();
    // What a termination signal does on the main thread.
    void signalReceived();

    VMManager& manager() const { return m_manager; }
    MainWindow* window() const { return m_window; }
    MachinesApp* machines() const { return m_machines; }
    QMenuBar* menuBar() const { return m_menuBar; }
    bool isQuitting() const { return m_quitting; }
    bool isAskingToQuit() const { return m_askingToQuit; }
    // The quit confirmation while it is on screen.
    QMessageBox* quitAlert() const { return m_quitAlert; }

    // What ending the process means; tests record it instead.
    void setTerminator(std::function<void()> terminator) { m_terminate = std::move(terminator); }
    // Tests of the shell run without the signal handlers, the self-check and the single-copy server.
    void setProcessWide(bool enabled) { m_processWide = enabled; }
    // Started in the background (by the tovra command, "--background"): no window until asked for.
    void setShowsWindowAtLaunch(bool shows) { m_showsWindowAtLaunch = shows; }
    ControlServer* controlServer() const { return m_control; }

signals:
    // The process is about to end (after applicationWillTerminate).
    void terminating();

protected:
    // The key monitor and the platform's quit requests.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void terminate();
    qsizetype busyCount();
    std::optional<QString> creationUnderWay() const;
    // What the disk operations under way (the Snapshots windows') say of themselves.
    QStringList diskOperationsUnderWay() const;
    // Ends the process once the machines are stopped and the creation, if any, is cleaned up.
    void finishQuitWhenDone();

    VMManager& m_manager;
    VMScheduler& m_scheduler;
    MachinesTexts::Host m_host;

    // The program shell: its window, the machines view inside it and what ends the program.
    QPointer<MainWindow> m_window;
    MachinesApp* m_machines = nullptr;
    bool m_keyMonitor = false;
    SignalWatch* m_signalSources = nullptr;
    bool m_quittingFromSignal = false;
    bool m_quitting = false;
    bool m_askingToQuit = false;

    QMenuBar* m_menuBar = nullptr;
    SettingsBus* m_settingsBus = nullptr;
    SingleInstance* m_instance = nullptr;
    QPointer<QMessageBox> m_quitAlert;
    std::function<void()> m_terminate;
    bool m_processWide = true;
    bool m_showsWindowAtLaunch = true;
    ControlServer* m_control = nullptr;
    bool m_terminated = false;
    bool m_machinesPending = false;
    bool m_creationPending = false;
    bool m_diskPending = false;
    std::unique_ptr<VMTimer> m_creationLimit;
};

} // namespace tovra::machines
