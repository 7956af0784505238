#include "ContainersAppDelegate.h"

#include "ContainersTest.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/EngineMenu.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/Kitty.h"
#include "shared/ui/MainWindow.h"
#include "shared/ui/ProgramMenus.h"
#include "shared/ui/SettingsBus.h"
#include "shared/ui/SignalWatch.h"
#include "shared/ui/SingleInstance.h"
#include "shared/ui/TextEditing.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <csignal>
#include <cstdio>

namespace tovra::containers {

namespace {

bool testMode() {
    return qEnvironmentVariableIsSet("TOVRA_CONTAINERS_TEST");
}

} // namespace

ContainersAppDelegate::ContainersAppDelegate(QObject* parent) : QObject(parent) {}

ContainersAppDelegate::~ContainersAppDelegate() {
    if (m_keyMonitor) qApp->removeEventFilter(this);
    // The window owns its menu bar.
    delete m_window;
}

FlippedView* ContainersAppDelegate::rootView() const {
    return m_containers ? m_containers->view() : nullptr;
}

bool ContainersAppDelegate::applicationDidFinishLaunching() {
    // Signals never kill the program abruptly: they quit it the same way the Quit item does. Watched
    // before the name is taken, so that whoever finds this copy by its name can also stop it cleanly.
    m_signalSources = new SignalWatch({SIGTERM, SIGINT, SIGHUP}, this);
    connect(m_signalSources, &SignalWatch::received, qApp, [] { QCoreApplication::quit(); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ContainersAppDelegate::applicationWillTerminate);

    // A second copy brings the first one forward and leaves. The self-check runs beside a normal copy.
    if (!testMode()) {
        m_instance = new SingleInstance(SingleInstance::serverName(QString::fromLatin1(identifier)), this);
        const SingleInstance::Answer answer = m_instance->askRunningCopy();
        if (answer == SingleInstance::Answer::activated) return false;
        // Another user's process on the name is no copy of ours: run, and say why a later copy
        // will start a second window instead of finding this one.
        if (answer == SingleInstance::Answer::anotherUser || !m_instance->listen())
            std::fprintf(stderr,
                         "TovraContainers: another process holds the name a later copy looks for (%s); "
                         "starting anyway.\n",
                         qPrintable(SingleInstance::serverName(QString::fromLatin1(identifier))));
        connect(m_instance, &SingleInstance::activateRequested, this, &ContainersAppDelegate::showWindow);
    }

    Config& config = Config::shared();
    config.setConfigDidChangeName(QStringLiteral("TovraContainersConfigDidChange"));
    config.load();

    m_containers = new ContainersApp(Tab::containers, this);
    // The one place a terminal window is opened: the actions only say what to run in it.
    m_containers->setTerminalLauncher([](const TerminalCommand& command, const QString&) {
        QProcessEnvironment environment;
        if (!command.dockerHost.isEmpty())
            environment.insert(QStringLiteral("DOCKER_HOST"), command.dockerHost);
        return Kitty::open(command.title, command.arguments, command.hold, environment);
    });
    m_window =
        new MainWindow(QStringLiteral("Containers"), QStringLiteral("TovraContainers"), m_containers->view());
    buildMenus();
    applyTitlebar();
    connect(&config, &Config::configDidChange, this, &ContainersAppDelegate::applyTitlebar);

    m_settingsBus = new SettingsBus(this);
    m_settingsBus->followIntoConfig();
    m_settingsBus->listen();

    qApp->installEventFilter(this);
    m_keyMonitor = true;

    if (testMode() && (!m_selfCheck || ContainersTest::run())) return true;
    showWindow();
    return true;
}

void ContainersAppDelegate::applicationWillTerminate() {
    if (m_terminated) return;
    m_terminated = true;
    if (m_containers) m_containers->shutdown();
    // A quit by signal or menu closes no window, so the frame is kept here too.
    if (m_window && m_window->isVisible()) m_window->saveFrame();
}

void ContainersAppDelegate::showWindow() {
    if (!m_window) return;
    m_window->showWindow();
    if (FlippedView* root = rootView()) root->setFocus(Qt::ActiveWindowFocusReason);
}

void ContainersAppDelegate::applyTitlebar() {
    if (m_window) m_window->applyTitlebar(Config::shared().hideTitlebar);
}

void ContainersAppDelegate::buildMenus() {
    if (m_menuBar || !m_window) return;
    m_menuBar = ProgramMenus::build(
        m_window, this,
        {QStringLiteral("Tovra Containers"), QStringLiteral("A dashboard for the local container engine."),
         QStringLiteral("Containers"), [] { QCoreApplication::quit(); }, [this] { showContainers(); }});
    // Which engine the window shows, before the Window menu.
    auto* engines = new QMenu(QStringLiteral("Engine"), m_menuBar);
    const QList<QAction*> menus = m_menuBar->actions();
    m_menuBar->insertMenu(menus.isEmpty() ? nullptr : menus.last(), engines);
    if (m_containers) m_engineMenu = new EngineMenu(engines, &m_containers->connection(), this);
    ProgramMenus::applyColors(m_menuBar);
}

bool ContainersAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_window || !m_containers || widget->window() != m_window) return false;
    if (isTextEditor(QApplication::focusWidget())) return false;
    return m_containers->handleKey(static_cast<QKeyEvent*>(event));
}

} // namespace tovra::containers
