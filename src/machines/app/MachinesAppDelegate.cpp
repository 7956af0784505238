#include "MachinesAppDelegate.h"

#include "MachinesApp.h"
#include "MachinesTest.h"
#include "MachinesTexts.h"
#include "machines/app/control/ControlServer.h"
#include "machines/console/ConsoleServer.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMScheduler.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/Kitty.h"
#include "shared/ui/ProgramMenus.h"
#include "shared/ui/SettingsBus.h"
#include "shared/ui/SignalWatch.h"
#include "shared/ui/SingleInstance.h"
#include "shared/ui/TextEditing.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocalServer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace tovra::machines {

namespace {

bool testMode() {
    return qEnvironmentVariableIsSet("TOVRA_MACHINES_TEST");
}

// A kitty window running `arguments`; the window belongs to the user and outlives a quit.
bool openKitty(const QString& title, const QStringList& arguments) {
    return Kitty::open(title, arguments, false);
}

} // namespace

MachinesAppDelegate::MachinesAppDelegate(VMManager& manager, VMScheduler& scheduler, MachinesTexts::Host host,
                                         QObject* parent)
    : QObject(parent), m_manager(manager), m_scheduler(scheduler), m_host(host) {
    // Queued: a quit decided before the event loop runs (the self-check failing at once) must still end it.
    m_terminate = [] {
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };
}

MachinesAppDelegate::~MachinesAppDelegate() {
    if (m_keyMonitor) qApp->removeEventFilter(this);
    delete m_window;
    delete m_machines;
}

void MachinesAppDelegate::applicationDidFinishLaunching() {
    // 1. Signals quit the program the way the Quit item does, and a watchdog makes sure they end it.
    if (m_processWide) {
        m_signalSources = new SignalWatch({SIGTERM, SIGINT, SIGHUP}, signalWatchdog, this);
        connect(m_signalSources, &SignalWatch::received, this, &MachinesAppDelegate::signalReceived);
        // A later copy, finding the VMs folder locked, asks this one to come forward.
        m_instance =
            new SingleInstance(SingleInstance::serverName(QStringLiteral("dev.tovra.Machines")), this);
        connect(m_instance, &SingleInstance::activateRequested, this, &MachinesAppDelegate::showMachines);
        m_instance->listen();
        // This copy holds the VMs folder's lock, so any creation's files in it are a crashed run's.
        VMLibrary::removeLeftovers();
        // Guests a crashed or killed copy left running are this one's now, before anyone can ask
        // for a start that would meet them.
        m_manager.adoptRunning();
        // The tovra command's way in; without it the window still works, so a failure is only said.
        m_control = new ControlServer(m_manager, [this] { showMachines(); }, ::getuid(), this);
        QString controlError;
        if (!m_control->listen({}, &controlError))
            std::fprintf(stderr, "TovraMachines: no control socket: %s\n", controlError.toLocal8Bit().constData());
    }
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // 2. Settings.
    Config& config = Config::shared();
    config.setConfigDidChangeName(QStringLiteral("TovraMachinesConfigDidChange"));
    config.load();

    // 3–5. The list controller and the window around it, with its menus.
    m_machines = new MachinesApp(m_manager, m_scheduler, m_host);
    m_machines->actions().setTerminalLauncher(&openKitty);
    ConsoleServer::setDesktop({[] { QApplication::beep(); }, &openKitty});
    m_window =
        new MainWindow(QStringLiteral("Machines"), QStringLiteral("TovraMachines"), m_machines->view());
    buildMenus();
    applyTitlebar();

    // 6. The title bar follows the settings.
    connect(&config, &Config::configDidChange, this, &MachinesAppDelegate::applyTitlebar);

    // 8. Another program of the family rewrote the settings: reload and let every window recolour.
    m_settingsBus = new SettingsBus(this);
    m_settingsBus->followIntoConfig();
    m_settingsBus->listen();

    // 9. The key monitor, and every quit request of the platform through the gate.
    qApp->installEventFilter(this);
    m_keyMonitor = true;

    // 10–11.
    if (m_processWide && testMode() && MachinesTest::run(*this)) return;
    if (!testMode() && m_showsWindowAtLaunch) showMachines();
}

void MachinesAppDelegate::buildMenus() {
    if (m_menuBar || !m_window) return;
    m_menuBar = ProgramMenus::build(
        m_window, this,
        {QStringLiteral("Tovra Machines"), QStringLiteral("Makes and runs Linux server virtual machines."),
         QStringLiteral("Machines"), [this] { requestQuit(); }, [this] { showMachines(); }});
    // Asked for, never done behind the user's back: it changes the user's own ~/.ssh/config.
    if (QMenu* program = m_menuBar->actions().value(0) ? m_menuBar->actions().value(0)->menu() : nullptr) {
        auto* item = new QAction(QStringLiteral("Add Machines to SSH Configuration…"), program);
        program->insertAction(program->actions().value(1), item);
        connect(item, &QAction::triggered, this, [this] {
            // Queued: the dialog's own event loop must not run inside the menu's.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_machines) m_machines->actions().addMachinesToSSHConfiguration();
                },
                Qt::QueuedConnection);
        });
    }
    // The image cache has a window of its own, opened from the Window menu.
    for (QAction* menu : m_menuBar->actions())
        if (menu->menu() && menu->text() == QStringLiteral("Window")) {
            QAction* item = menu->menu()->addAction(QStringLiteral("Image Cache…"));
            connect(item, &QAction::triggered, this, [this] {
                if (m_machines) m_machines->actions().showImageCache();
            });
        }
}

void MachinesAppDelegate::applyTitlebar() {
    if (m_window) m_window->applyTitlebar(Config::shared().hideTitlebar);
}

void MachinesAppDelegate::showMachines() {
    if (!m_window) return;
    m_window->showWindow();
    if (m_machines) m_machines->focus();
}

qsizetype MachinesAppDelegate::busyCount() {
    const QList<std::shared_ptr<VMInstance>> all = m_manager.all();
    return std::count_if(all.begin(), all.end(), [](const auto& vm) { return vm->state().isActive(); });
}

std::optional<QString> MachinesAppDelegate::creationUnderWay() const {
    return m_machines ? m_machines->creation().underWay() : std::nullopt;
}

QStringList MachinesAppDelegate::diskOperationsUnderWay() const {
    return m_machines ? m_machines->actions().diskOperations().underWay() : QStringList();
}

MachinesAppDelegate::TerminateReply MachinesAppDelegate::applicationShouldTerminate() {
    // A quit already under way ends the process by itself; the alert already up answers this one.
    if (m_quitting || m_askingToQuit) return TerminateReply::cancel;
    const qsizetype busy = busyCount();
    if (busy == 0 && !creationUnderWay() && diskOperationsUnderWay().isEmpty()) return TerminateReply::now;

    if (!testMode() && !m_quittingFromSignal) {
        QPointer<MachinesAppDelegate> self(this);
        QMessageBox alert(m_window && m_window->isVisible() ? m_window.data() : nullptr);
        if (m_window) alert.setPalette(m_window->palette());
        alert.setIcon(QMessageBox::Warning);
        alert.setText(QStringLiteral("Quit Tovra Machines?"));
        alert.setInformativeText(
            MachinesTexts::quitInformative(busy, creationUnderWay(), diskOperationsUnderWay()));
        QPushButton* quit = alert.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
        alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        alert.setDefaultButton(quit);
        m_quitAlert = &alert;
        m_askingToQuit = true;
        alert.exec();
        if (!self) return TerminateReply::cancel;
        m_askingToQuit = false;
        m_quitAlert = nullptr;
        if (alert.clickedButton() != quit && !m_quittingFromSignal) return TerminateReply::cancel;
    }

    m_quitting = true;
    // A machine started from here on would have to be stopped again within the same limit.
    m_manager.refuseStarts(QStringLiteral("Tovra Machines is quitting; nothing starts now."));
    QPointer<MachinesAppDelegate> self(this);
    // A creation under way is stopped and cleans up after itself; the quit waits for that as it
    // waits for the machines, and no longer than it waits for them.
    if (creationUnderWay()) {
        m_creationPending = true;
        connect(m_machines, &MachinesApp::creationFinished, this, [this] {
            if (!m_creationPending) return;
            m_creationPending = false;
            finishQuitWhenDone();
        });
        m_creationLimit = m_scheduler.singleShot(quitStopSeconds + 2, [self] {
            if (!self || !self->m_creationPending) return;
            // Still not done: whatever it left goes now, as a crash's leftovers would at the next start.
            VMLibrary::removeLeftovers();
            self->m_creationPending = false;
            self->finishQuitWhenDone();
        });
        m_machines->creation().cancel();
    }
    // A snapshot, restore or deletion under way holds its machine's lock and a worker thread, and the
    // process would linger after its window went until the copy was done: its copy is stopped (it
    // removes what it made, a restore leaves the machine as it was) and the quit waits for its end.
    if (!diskOperationsUnderWay().isEmpty()) {
        m_diskPending = true;
        DiskOperations& operations = m_machines->actions().diskOperations();
        connect(&operations, &DiskOperations::allEnded, this, [this] {
            if (!m_diskPending) return;
            m_diskPending = false;
            finishQuitWhenDone();
        });
        operations.stopAll();
    }
    if (busyCount() == 0) {
        m_machinesPending = false;
        QMetaObject::invokeMethod(this, &MachinesAppDelegate::finishQuitWhenDone, Qt::QueuedConnection);
        return TerminateReply::later;
    }
    m_machinesPending = true;
    m_manager.stopAll(quitStopSeconds, [self] {
        if (!self) return;
        self->m_machinesPending = false;
        self->finishQuitWhenDone();
    });
    return TerminateReply::later;
}

void MachinesAppDelegate::finishQuitWhenDone() {
    if (m_machinesPending || m_creationPending || m_diskPending || m_terminated) return;
    m_creationLimit.reset();
    terminate();
}

void MachinesAppDelegate::requestQuit() {
    if (applicationShouldTerminate() == TerminateReply::now) terminate();
}

void MachinesAppDelegate::signalReceived() {
    if (m_quitting) return;
    m_quittingFromSignal = true;
    if (m_askingToQuit && m_quitAlert) {
        // The alert's own loop ends; the gate then goes on as if Quit had been chosen.
        m_quitAlert->reject();
        return;
    }
    requestQuit();
}

void MachinesAppDelegate::applicationWillTerminate() {
    if (m_terminated) return;
    m_terminated = true;
    if (m_machines) m_machines->shutdown();
    // A quit by signal or menu closes no window, so the frame is kept here too.
    if (m_window && m_window->isVisible()) m_window->saveFrame();
}

void MachinesAppDelegate::terminate() {
    applicationWillTerminate();
    emit terminating();
    if (m_terminate) m_terminate();
}

bool MachinesAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Quit && watched == qApp) {
        // The platform asks the program to end (a session closing, say): through the gate, not around it.
        requestQuit();
        return true;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_window || !m_machines || widget->window() != m_window) return false;
    if (isTextEditor(QApplication::focusWidget())) return false;
    return m_machines->handleKey(static_cast<QKeyEvent*>(event));
}

} // namespace tovra::machines
