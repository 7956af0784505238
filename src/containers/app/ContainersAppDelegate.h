#pragma once

#include "shared/ui/MainWindow.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QMenuBar;

namespace tovra {
class ContainersApp;
class EngineMenu;
class FlippedView;
class SettingsBus;
class SignalWatch;
class SingleInstance;
} // namespace tovra

namespace tovra::containers {

// The program's shell: one running copy per user, termination signals turned into an orderly quit,
// the settings, the menus, the main window around the containers controller, and the keyboard
// forwarded to it. Owns the window and the controller for the life of the process.
class ContainersAppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr auto identifier = "dev.tovra.Containers";

    explicit ContainersAppDelegate(QObject* parent = nullptr);
    ~ContainersAppDelegate() override;

    // The launch sequence. False when another copy was running and has been asked to come forward:
    // this one should then end at once (status 0).
    bool applicationDidFinishLaunching();
    // Stops the controller's background work; connected to the application's aboutToQuit.
    void applicationWillTerminate();
    void showContainers() { showWindow(); }
    void showWindow();
    void applyTitlebar();
    void buildMenus();

    MainWindow* window() const { return m_window; }
    ContainersApp* containers() const { return m_containers; }
    FlippedView* rootView() const;
    QMenuBar* menuBar() const { return m_menuBar; }
    EngineMenu* engineMenu() const { return m_engineMenu; }
    // Tests of the shell itself run in test mode without wanting the engine check that mode starts.
    void setSelfCheckEnabled(bool enabled) { m_selfCheck = enabled; }

protected:
    // The key monitor: row keys reach the controller unless a text field is being edited.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<MainWindow> m_window;
    ContainersApp* m_containers = nullptr;
    bool m_keyMonitor = false;
    SignalWatch* m_signalSources = nullptr;
    SingleInstance* m_instance = nullptr;
    SettingsBus* m_settingsBus = nullptr;
    QMenuBar* m_menuBar = nullptr;
    EngineMenu* m_engineMenu = nullptr;
    bool m_terminated = false;
    bool m_selfCheck = true;
};

} // namespace tovra::containers
