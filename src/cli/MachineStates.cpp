/*
 * Answers what state a machine is in, from the owner's list when one answered at construction and
 * otherwise from traces on the system: the lock, the QMP socket and the use of the disk. The list
 * is fetched once per object, so a long-lived one goes stale. The other methods build on state().
 */
#include "MachineStates.h"

#include "MachineOwner.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/SSHConfig.h"
#include "machines/library/records/MachineLock.h"
#include "machines/library/records/RunFiles.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFileInfo>

namespace tovra::cli {

using machines::VMConfig;

MachineStates::MachineStates() : m_live(MachineRecords::liveStates()) {
    // Looked up only without live states, because state() reads the flag only in that case.
    if (!m_live) m_ownerRuns = MachineOwner::isRunning(machines::VMLibrary::directory());
}

QString MachineStates::state(const VMConfig& config) const {
    if (m_live) return m_live->value(config.id, {QStringLiteral("stopped"), {}, 0, {}, false}).state;
    // An owner that holds the folder but gave no answer: the socket file stands in for its word.
    // Without the socket the disk check below still decides.
    if (m_ownerRuns && QFileInfo::exists(machines::RunFiles::qmpSocket(config.id)))
        return QStringLiteral("running");
    // No owner answers, yet a QEMU may hold the disk: one that outlived an owner that crashed, running
    // until the next owner takes it over.
    const QString disk =
        QDir(MachineRecords::folder(config)).filePath(QLatin1String(machines::VMFiles::disk));
    return machines::MachineLock::diskInUse(disk) ? QStringLiteral("running") : QStringLiteral("stopped");
}

bool MachineStates::isActive(const VMConfig& config) const {
    const QString s = state(config);
    // Stated as the opposite, so that "starting" and any other state in between count as active.
    return s != QLatin1String("stopped") && s != QLatin1String("failed");
}

QString MachineStates::message(const VMConfig& config) const {
    return m_live ? m_live->value(config.id).message : QString();
}

bool MachineStates::discardsChanges(const VMConfig& config) const {
    // The flag counts only while the machine is active, so one left from an earlier run is not
    // shown.
    return m_live && isActive(config) && m_live->value(config.id).discardsChanges;
}

QString MachineStates::address(const VMConfig& config) const {
    return m_live && state(config) == QLatin1String("running") ? m_live->value(config.id).address : QString();
}

QString MachineStates::sshCommand(const VMConfig& config) const {
    if (state(config) != QLatin1String("running")) return {};
    // Without the machine's SSH config file the alias would lead nowhere, so no command is offered
    // even while it runs.
    if (!QFileInfo::exists(QDir(MachineRecords::folder(config)).filePath(QLatin1String(machines::VMFiles::sshConfig))))
        return {};
    return QStringLiteral("ssh ") + machines::SSHConfig::hostAlias(config.id);
}

void MachineStates::requireStopped(const VMConfig& config) {
    // Builds a new object so that the decision rests on the state at this call, not on an older
    // list.
    if (MachineStates().isActive(config)) throw CommandFailure{config.name + QStringLiteral(" is running. Stop it first.")};
}

} // namespace tovra::cli
