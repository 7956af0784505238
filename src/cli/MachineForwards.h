#pragma once

#include "Invocation.h"

namespace tovra::cli {

// The `vm` commands on a machine's port forwards. The running TovraMachines, when one answers,
// makes every change: it opens or closes a running machine's forward in QEMU and keeps the record.
// Without it nothing runs, and the record alone changes, under the machine's lock; the next start
// opens what it holds. Each returns the exit status and throws CommandFailure, UsageError or VMError.
namespace MachineForwards {

int forward(const Invocation& invocation);
int forwards(const Invocation& invocation);
int unforward(const Invocation& invocation);

} // namespace MachineForwards

} // namespace tovra::cli
