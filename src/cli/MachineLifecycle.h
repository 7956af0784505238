#pragma once

#include "Invocation.h"

namespace tovra::cli {

// The `vm` commands that make machines or change whether they run. Creation runs the library's
// pipeline in this process; starting and stopping go through the TovraMachines that owns the VMs
// folder, which is started in the background when none runs. Each returns the exit status and
// throws CommandFailure or UsageError.
namespace MachineLifecycle {

int create(const Invocation& invocation);
int start(const Invocation& invocation);
int stop(const Invocation& invocation);
int open(const Invocation& invocation);

// Whether an SSH server answers at host:port: its first line starts with "SSH-".
bool sshAnswers(const QString& host, int port, int timeoutMs);

} // namespace MachineLifecycle

} // namespace tovra::cli
