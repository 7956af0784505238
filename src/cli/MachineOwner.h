#pragma once

#include <QString>

namespace tovra::cli {

// Whether a TovraMachines holds the VMs folder, read from the kernel's lock table (/proc/locks)
// rather than by trying the lock: a try, however short, could make a TovraMachines starting at that
// moment believe another copy runs and leave.
namespace MachineOwner {

bool isRunning(const QString& vmsFolder);
// Whether `locksText` (the text of /proc/locks) holds a flock on the file with this device and inode.
bool holdsFlock(const QByteArray& locksText, quint64 device, quint64 inode);

} // namespace MachineOwner

} // namespace tovra::cli
