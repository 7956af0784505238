#pragma once

#include "MachineRecords.h"
#include "machines/library/records/VMConfig.h"

#include <QHash>
#include <QString>
#include <optional>

namespace tovra::cli {

// What state the machines are in: the owner's word when it answers. An owner that holds the folder
// without answering (one still starting, an older version) is read from its run files: it makes a
// machine's QEMU monitor socket at start and removes it when the machine stops.
class MachineStates {
public:
    MachineStates();
    QString state(const machines::VMConfig& config) const;
    bool isActive(const machines::VMConfig& config) const;
    QString message(const machines::VMConfig& config) const;
    // Whether its run saves nothing ("Start Without Saving Changes"); false when the owner does not say.
    bool discardsChanges(const machines::VMConfig& config) const;
    // Where the owner says the running machine is ("127.0.0.1:PORT" forwarded, a bridge's lease);
    // empty while unknown or not running.
    QString address(const machines::VMConfig& config) const;
    // What the window's "Copy SSH Command" gives for a running machine ("ssh tovra-ID"), once its
    // SSH entry is written; empty otherwise, since before that no ssh could reach it by name.
    QString sshCommand(const machines::VMConfig& config) const;

    // Throws CommandFailure "NAME is running. Stop it first." (the window's words) unless the
    // machine is stopped or failed: its disk and record are its run's while it runs.
    static void requireStopped(const machines::VMConfig& config);

private:
    std::optional<QHash<QString, MachineRecords::LiveState>> m_live;
    bool m_ownerRuns = false;
};

} // namespace tovra::cli
