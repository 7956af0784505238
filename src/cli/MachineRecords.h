#pragma once

#include "machines/library/records/VMConfig.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace tovra::cli {

// A failure of a `vm` command the user reads on standard error; the command ends with status 1.
struct CommandFailure {
    QString message;
};

namespace MachineRecords {

// The machine the user named: by display name, else by folder name. Throws CommandFailure.
machines::VMConfig find(const QList<machines::VMConfig>& all, const QString& name);
machines::VMConfig find(const QString& name);
QString folder(const machines::VMConfig& config);

// What the owner said of one machine.
struct LiveState {
    QString state; // "running", "stopped", "failed", …
    QString message;
    int sshPort = 0;
    QString address;
    bool discardsChanges = false; // started without saving changes
};
// The machines' states by id: from the running TovraMachines when it answers, else none.
std::optional<QHash<QString, LiveState>> liveStates();
// Tells the running TovraMachines, when one answers, that a stopped machine's record changed on
// disk (a resize, a restore, a forward): its next start must use the new one. Quiet when none runs.
void announceChange(const machines::VMConfig& config);

} // namespace MachineRecords

} // namespace tovra::cli
