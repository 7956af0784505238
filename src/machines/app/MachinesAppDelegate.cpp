#include "MachinesAppDelegate.h"

#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/MainWindow.h"
#include "shared/ui/SettingsBus.h"

namespace tovra::machines {

MachinesAppDelegate::MachinesAppDelegate(QObject* parent) : QObject(parent) {}

MachinesAppDelegate::~MachinesAppDelegate() { delete m_window; }

void MachinesAppDelegate::applicationDidFinishLaunching() {
    Config& config = Config::shared();
    config.setConfigDidChangeName(QStringLiteral("TovraMachinesConfigDidChange"));
    config.load();

    m_root = new FlippedView;
    m_window = new MainWindow(QStringLiteral("Machines"), QStringLiteral("TovraMachines"), m_root);
    applyColors();
    applyTitlebar();
    connect(&config, &Config::configDidChange, this, [this] {
        applyTitlebar();
        applyColors();
    });

    m_settingsBus = new SettingsBus(this);
    m_settingsBus->followIntoConfig();
    m_settingsBus->listen();

    if (!qEnvironmentVariableIsSet("TOVRA_MACHINES_TEST")) showWindow();
}

void MachinesAppDelegate::showWindow() {
    if (m_window) m_window->showWindow();
}

void MachinesAppDelegate::applyTitlebar() {
    if (m_window) m_window->applyTitlebar(Config::shared().hideTitlebar);
}

void MachinesAppDelegate::applyColors() {
    if (m_root) MainWindow::applySurface(m_root);
}

} // namespace tovra::machines
