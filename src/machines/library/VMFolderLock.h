#pragma once

#include <QString>
#include <functional>

class QLocalServer;
class QObject;

// Keeps two copies of the machines program from managing the same VMs folder.
namespace tovra::machines::VMFolderLock {

// True when this process now owns the VMs folder (or runs without a lock because the lock file
// cannot be opened); false when another process holds it. The lock lasts for the process's life.
bool acquire();

// For a second copy after acquire() returned false: asks the running copy to come forward, or
// says on standard error why this copy stops.
void showRunningCopy();

// The running copy's side: listens for showRunningCopy() of later copies of the same VMs folder
// and calls `onActivate` on this thread. Returns null when the name is taken.
QLocalServer* listen(QObject* parent, std::function<void()> onActivate);

// Per user and per VMs folder, in the abstract namespace (no socket file left after a crash).
QString serverName();

} // namespace tovra::machines::VMFolderLock
