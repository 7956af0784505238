#pragma once

// Keeps two copies of the machines program from managing the same VMs folder. Only the lock:
// bringing the running copy forward is the program shell's work (SingleInstance).
namespace tovra::machines::VMFolderLock {

// True when this process now owns the VMs folder (or runs without a lock because the lock file
// cannot be opened); false when another process holds it. The lock lasts for the process's life.
// First makes the VMs folder private (0700) and tightens the folders in it (see tightenFolder).
bool acquire();

} // namespace tovra::machines::VMFolderLock
