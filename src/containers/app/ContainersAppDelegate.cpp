#include "ContainersAppDelegate.h"

#include "shared/Config.h"
#include "shared/FlippedView.h"
#include "shared/MainWindow.h"
#include "shared/SettingsBus.h"

namespace tovra::containers {

ContainersAppDelegate::ContainersAppDelegate(QObject* parent) : QObject(parent) {}

ContainersAppDelegate::~ContainersAppDelegate() { delete m_window; }

void ContainersAppDelegate::applicationDidFinishLaunching() {
    Config& config = Config::shared();
    config.setConfigDidChangeName(QStringLiteral("TovraContainersConfigDidChange"));
    config.load();

    m_root = new FlippedView;
    m_window = new MainWindow(QStringLiteral("Containers"), QStringLiteral("TovraContainers"), m_root);
    applyColors();
    applyTitlebar();
    connect(&config, &Config::configDidChange, this, [this] {
        applyTitlebar();
        applyColors();
    });

    m_settingsBus = new SettingsBus(this);
    m_settingsBus->followIntoConfig();
    m_settingsBus->listen();

    if (!qEnvironmentVariableIsSet("TOVRA_CONTAINERS_TEST")) showWindow();
}

void ContainersAppDelegate::showWindow() {
    if (m_window) m_window->showWindow();
}

void ContainersAppDelegate::applyTitlebar() {
    if (m_window) m_window->applyTitlebar(Config::shared().hideTitlebar);
}

void ContainersAppDelegate::applyColors() {
    if (m_root) MainWindow::applySurface(m_root);
}

} // namespace tovra::containers
