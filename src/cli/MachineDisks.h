#pragma once

#include "Invocation.h"

namespace tovra::cli {

// The `vm` commands on a stopped machine's disk: resize and snapshots. They run in this process
// through the VM library, under the machine's lock as the window's do, so a running TovraMachines
// and tovra never both touch one machine; a machine that runs is refused. Each returns the exit
// status and throws CommandFailure, UsageError or VMError.
namespace MachineDisks {

int resize(const Invocation& invocation);
int snapshot(const Invocation& invocation);
int snapshots(const Invocation& invocation);
int restore(const Invocation& invocation);
int removeSnapshot(const Invocation& invocation);

} // namespace MachineDisks

} // namespace tovra::cli
