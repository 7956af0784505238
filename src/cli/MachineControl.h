#pragma once

#include "BlockingSocket.h"

#include <QJsonObject>
#include <QString>

namespace tovra::cli {

// The tovra side of the control socket of the TovraMachines that owns the VMs folder: asks it to
// list, start, stop and show, and starts it in the background (no window) when none runs, since a
// running machine must belong to that one process.
class MachineControl {
public:
    MachineControl();
    ~MachineControl();

    // Connects to the running owner; false when none answers.
    bool connectToOwner();
    // Connects, first starting `TovraMachines --background` when no copy owns the folder. Throws
    // std::runtime_error when no owner can be reached.
    void connectStartingOwner(bool withWindow = false);

    // One request and its answer; throws std::runtime_error when the owner does not answer, and
    // with the owner's own words when it refuses.
    QJsonObject ask(const QJsonObject& request);

    // The TovraMachines program: the one beside this executable, else the one on the search path.
    static QString ownerProgram();

private:
    BlockingSocket m_socket;
};

} // namespace tovra::cli
