#include "MachineActions.h"

#include "MachinesTexts.h"
#include "SSHCommand.h"
#include "SSHSetup.h"
#include "machines/app/disks/DiskResizeDialog.h"
#include "machines/app/forwards/PortForwardDialog.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/access/SSHConfig.h"
#include "machines/library/base/VMError.h"
#include "machines/library/disks/DiskResize.h"
#include "machines/library/records/VMFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMNotifications.h"

#include <QDir>
#include <QMessageBox>
#include <QPushButton>

namespace tovra::machines {

namespace {

using Kind = VMState::Kind;

} // namespace

MachineActions::MachineActions(VMManager& manager, QWidget* view, QObject* parent)
    : QObject(parent), m_manager(manager), m_view(view), m_diskOperations(new DiskOperations(this)) {}

MachineActions::~MachineActions() {
    delete m_imageCache;
}

QWidget* MachineActions::alertParent() const {
    return m_view ? m_view->window() : nullptr;
}

void MachineActions::startStop(const std::shared_ptr<VMInstance>& vm) {
    emit message(std::nullopt);
    switch (vm->state().kind) {
    case Kind::starting:
    case Kind::running:
        vm->stop(stopTimeoutSeconds);
        break;
    case Kind::stopping:
    case Kind::paused: // the guest cannot answer the power button; Enter in its console resumes it
        vm->forceStop();
        break;
    case Kind::stopped:
    case Kind::failed:
        if (const auto problem = VMLibrary::startProblem(vm->config())) {
            emit message(*problem);
            return;
        }
        vm->start();
        break;
    }
}

void MachineActions::restart(const std::shared_ptr<VMInstance>& vm) {
    const VMConfig& config = vm->config();
    if (vm->state().kind != Kind::running) {
        emit message(MachinesTexts::startFirst(config.name));
        return;
    }
    if (const auto problem = VMLibrary::startProblem(config)) {
        emit message(*problem);
        return;
    }
    emit message(std::nullopt);
    const bool discardChanges = vm->discardsChanges();
    const std::weak_ptr<VMInstance> weak = vm;
    // Follows this machine's state until its run has ended; it goes with these actions.
    auto* watch = new QObject(this);
    connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, watch,
            [this, weak, watch, discardChanges](const QString& id) {
                const std::shared_ptr<VMInstance> vm = weak.lock();
                if (!vm || vm->isRetired()) return watch->deleteLater();
                if (id != vm->config().id) return;
                const Kind kind = vm->state().kind;
                if (kind == Kind::stopping) return;
                watch->deleteLater();
                // A run that failed to stop, or a start the user made meanwhile, ends the restart.
                if (kind != Kind::stopped) return;
                // Not from inside the state change that said so: the run is still being put away.
                QMetaObject::invokeMethod(
                    this,
                    [this, weak, discardChanges] {
                        const std::shared_ptr<VMInstance> vm = weak.lock();
                        if (!vm || vm->isRetired() || vm->state().isActive()) return;
                        if (const auto problem = VMLibrary::startProblem(vm->config())) {
                            emit message(*problem);
                            return;
                        }
                        if (discardChanges)
                            vm->startWithoutSavingChanges();
                        else
                            vm->start();
                        emit machinesChanged();
                    },
                    Qt::QueuedConnection);
            });
    const QPointer<QObject> guard(watch);
    vm->stop(stopTimeoutSeconds);
    // Nothing changed (the stop was not taken up): nothing to follow.
    if (guard && vm->state().kind == Kind::running) delete guard;
}

void MachineActions::forceStop(const std::shared_ptr<VMInstance>& vm) {
    if (!vm->state().isActive()) return;
    emit message(std::nullopt);
    vm->forceStop();
}

void MachineActions::openConsole(const std::shared_ptr<VMInstance>& vm) {
    // The console starts a stopped machine on Return: a record that must not run gets none.
    if (const auto problem = VMLibrary::guestUserNameProblem(vm->config().user)) {
        emit message(*problem);
        return;
    }
    showConsole(vm);
}

void MachineActions::showConsole(const std::shared_ptr<VMInstance>& vm) {
    if (m_openConsole) m_openConsole(vm);
}

void MachineActions::ssh(const std::shared_ptr<VMInstance>& vm) {
    const VMConfig& config = vm->config();
    if (const auto problem = VMLibrary::guestUserNameProblem(config.user)) {
        emit message(*problem);
        return;
    }
    if (vm->state().kind != Kind::running) {
        emit message(MachinesTexts::startFirst(config.name));
        return;
    }
    const QString address = vm->address();
    if (address.isEmpty()) {
        emit message(MachinesTexts::noAddressYet(config.name));
        return;
    }
    emit message(std::nullopt);
    const QString knownHosts = QDir(VMLibrary::directory()).filePath(QLatin1String(VMFiles::knownHosts));
    openTerminal(config.name + QStringLiteral(" — ssh"),
                 SSHCommand::keptReadableOnFailure(SSHCommand::interactive(
                     config, address, vm->sshPort(), knownHosts,
                     HostKeys::pinned(QDir(VMLibrary::directory()).filePath(config.id)), GuestKeys::identities())));
}

PortForwardDialog* MachineActions::forwardDialog() const {
    return m_forwardDialog;
}

void MachineActions::forwardPort(const std::shared_ptr<VMInstance>& vm) {
    if (m_forwardDialog && m_forwardDialog->vm() != vm) {
        m_forwardDialog->close(); // deleted later
        m_forwardDialog = nullptr;
    }
    if (!m_forwardDialog) {
        m_forwardDialog = new PortForwardDialog(vm, alertParent());
        m_forwardDialog->setAttribute(Qt::WA_DeleteOnClose);
        if (m_view) m_forwardDialog->setPalette(m_view->palette());
    }
    m_forwardDialog->show();
    m_forwardDialog->raise();
    m_forwardDialog->activateWindow();
}

void MachineActions::addMachinesToSSHConfiguration() {
    // ssh checks the new configuration against one machine's entry; any name does when there is none.
    const auto machines = m_manager.all();
    const QString id = machines.isEmpty() ? QStringLiteral("check") : machines.first()->config().id;
    SSHSetup::run(alertParent(), VMLibrary::directory(), SSHConfig::hostAlias(id));
}

void MachineActions::openTerminal(const QString& title, const QStringList& arguments) {
    if (m_openTerminal) m_openTerminal(title, arguments);
}

void MachineActions::deleteVM(const std::shared_ptr<VMInstance>& vm) {
    QPointer<MachineActions> self(this);
    QMessageBox alert(alertParent());
    if (m_view) alert.setPalette(m_view->palette());
    alert.setIcon(QMessageBox::Warning);
    alert.setText(MachinesTexts::deleteTitle(vm->config().name));
    if (vm->state().isActive()) {
        alert.setInformativeText(MachinesTexts::deleteBusyInformative());
        alert.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        alert.exec();
        return;
    }
    alert.setInformativeText(MachinesTexts::deleteInformative(vm->config().diskGB));
    QPushButton* proceed = alert.addButton(QStringLiteral("Delete"), QMessageBox::AcceptRole);
    alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(proceed);
    alert.exec();
    if (!self || alert.clickedButton() != proceed) return;
    try {
        m_manager.deleteVM(vm);
        emit message(std::nullopt);
    } catch (const std::exception& error) {
        emit message(MachinesTexts::failure(error));
    }
    emit reloadWanted();
}

void MachineActions::startWithoutSavingChanges(const std::shared_ptr<VMInstance>& vm) {
    if (vm->state().isActive()) return;
    if (const auto problem = VMLibrary::startProblem(vm->config())) {
        emit message(*problem);
        return;
    }
    emit message(std::nullopt);
    vm->startWithoutSavingChanges();
    emit machinesChanged();
}

void MachineActions::resizeDisk(const std::shared_ptr<VMInstance>& vm) {
    QWidget* parent = alertParent();
    QPointer<MachineActions> self(this);
    const auto refuse = [&](const QString& text) {
        QMessageBox alert(parent);
        alert.setIcon(QMessageBox::Warning);
        alert.setText(QStringLiteral("Couldn't resize the disk of %1").arg(vm->config().name));
        alert.setInformativeText(text);
        alert.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        alert.exec();
    };
    if (vm->state().isActive()) {
        refuse(QStringLiteral("%1 is running. Stop it first.").arg(vm->config().name));
        return;
    }
    const std::optional<int> size = DiskResizeDialog::ask(vm->config(), parent);
    if (!self || !size) return;
    try {
        // Only a file's length changes: quick enough for the main thread.
        const VMConfig grown = DiskResize::grow(vm->config(), *size);
        vm->setConfig(grown);
        if (SnapshotsWindow* window = m_snapshots.value(grown.id)) window->setConfig(grown);
        emit message(QStringLiteral("%1 now has a %2 GiB disk; its root file system grows at its next boot.")
                         .arg(grown.name)
                         .arg(grown.diskGB));
    } catch (const VMError& error) {
        refuse(error.message());
        if (!self) return;
    }
    emit reloadWanted();
}

void MachineActions::showSnapshots(const std::shared_ptr<VMInstance>& vm, bool forTaking) {
    const QString id = vm->config().id;
    QPointer<SnapshotsWindow> window = m_snapshots.value(id);
    if (!window) {
        const std::weak_ptr<VMInstance> weak = vm;
        QPointer<MachineActions> self(this);
        window = new SnapshotsWindow(
            vm->config(),
            [weak] {
                const auto instance = weak.lock();
                return instance && instance->state().isActive();
            },
            [weak, self](const VMConfig& restored) {
                if (const auto instance = weak.lock()) instance->setConfig(restored);
                if (self) emit self->reloadWanted();
            },
            m_diskOperations, alertParent());
        window->setAttribute(Qt::WA_DeleteOnClose);
        if (m_view) window->setPalette(m_view->palette());
        m_snapshots.insert(id, window);
    }
    window->present(forTaking);
}

void MachineActions::showImageCache() {
    if (!m_imageCache) m_imageCache = new ImageCacheWindow;
    m_imageCache->present();
}

} // namespace tovra::machines
