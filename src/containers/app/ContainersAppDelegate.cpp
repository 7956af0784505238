#include "ContainersAppDelegate.h"

#include "ContainersTest.h"
#include "shared/ui/Kitty.h"
#include "shared/ui/SignalWatch.h"
#include "shared/ui/SingleInstance.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/TextEditing.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/MainWindow.h"
#include "shared/ui/SettingsBus.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QLayout>
#include <QMessageBox>
#include <csignal>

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
    // A second copy brings the first one forward and leaves. The self-check runs beside a normal copy.
    if (!testMode()) {
        m_instance = new SingleInstance(SingleInstance::serverName(QString::fromLatin1(identifier)), this);
        if (m_instance->activateRunningCopy()) return false;
        m_instance->listen();
        connect(m_instance, &SingleInstance::activateRequested, this, &ContainersAppDelegate::showWindow);
    }

    // Signals never kill the program abruptly: they quit it the same way the Quit item does.
    m_signalSources = new SignalWatch({SIGTERM, SIGINT, SIGHUP}, this);
    connect(m_signalSources, &SignalWatch::received, qApp, [] { QCoreApplication::quit(); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ContainersAppDelegate::applicationWillTerminate);

    Config& config = Config::shared();
    config.setConfigDidChangeName(QStringLiteral("TovraContainersConfigDidChange"));
    config.load();

    m_containers = new ContainersApp(Tab::containers, this);
    // The one place a terminal window is opened: the actions only say what to run in it.
    m_containers->setTerminalLauncher([](const TerminalCommand& command, const QString&) {
        QProcessEnvironment environment;
        if (!command.dockerHost.isEmpty()) environment.insert(QStringLiteral("DOCKER_HOST"), command.dockerHost);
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
    // The window's own menu bar, above its content; where the desktop has a global menu bar, Qt moves
    // the menus there instead. The shortcuts work while the window is active either way, because every
    // item is also an action of the window.
    m_menuBar = new QMenuBar;
    m_window->layout()->setMenuBar(m_menuBar);
    const auto item = [this](QMenu* menu, const QString& title, const QKeySequence& key, auto&& handler) {
        QAction* action = menu->addAction(title);
        action->setShortcut(key);
        connect(action, &QAction::triggered, this, handler);
        m_window->addAction(action);
        return action;
    };
    const auto focusedEditor = [] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); };

    QMenu* application = m_menuBar->addMenu(QStringLiteral("Tovra Containers"));
    item(application, QStringLiteral("About Tovra Containers"), QKeySequence(), [this] {
        QMessageBox::about(m_window, QStringLiteral("About Tovra Containers"),
                           QStringLiteral("Tovra Containers\nA dashboard for the local container engine."));
    });
    application->addSeparator();
    // Hiding the application has no counterpart here; putting the window away is the nearest thing.
    item(application, QStringLiteral("Hide Tovra Containers"), QKeySequence(Qt::CTRL | Qt::Key_H), [this] {
        if (m_window) m_window->showMinimized();
    });
    application->addSeparator();
    item(application, QStringLiteral("Quit Tovra Containers"), QKeySequence(Qt::CTRL | Qt::Key_Q),
         [] { QCoreApplication::quit(); });

    QMenu* edit = m_menuBar->addMenu(QStringLiteral("Edit"));
    item(edit, QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), [focusedEditor] {
        if (QLineEdit* editor = focusedEditor()) editor->cut();
    });
    item(edit, QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), [focusedEditor] {
        if (QLineEdit* editor = focusedEditor()) editor->copy();
    });
    item(edit, QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), [focusedEditor] {
        if (QLineEdit* editor = focusedEditor()) editor->paste();
    });
    item(edit, QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), [focusedEditor] {
        if (QLineEdit* editor = focusedEditor()) editor->selectAll();
    });

    QMenu* window = m_menuBar->addMenu(QStringLiteral("Window"));
    item(window, QStringLiteral("Containers"), QKeySequence(Qt::CTRL | Qt::Key_0),
         &ContainersAppDelegate::showContainers);
    item(window, QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), [] {
        if (QWidget* key = QApplication::activeWindow()) key->showMinimized();
    });
    item(window, QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), [] {
        if (QWidget* key = QApplication::activeWindow()) key->close();
    });
}

bool ContainersAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_window || !m_containers || widget->window() != m_window) return false;
    if (isTextEditor(QApplication::focusWidget())) return false;
    return m_containers->handleKey(static_cast<QKeyEvent*>(event));
}

} // namespace tovra::containers
