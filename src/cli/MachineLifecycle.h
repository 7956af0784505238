#pragma once

#include "Invocation.h"
#include "machines/library/records/VMConfig.h"

namespace tovra::cli {

// The `vm` commands that change whether machines run. They go through the TovraMachines that owns
// the VMs folder, which is started in the background when none runs. Each returns the exit status
// and throws CommandFailure or UsageError.
namespace MachineLifecycle {

int start(const Invocation& invocation);
int stop(const Invocation& invocation);
int open(const Invocation& invocation);

// What a command did to one machine on standard output: its name, or with --json its id, name
// and state.
void report(const Invocation& invocation, const machines::VMConfig& config, const QString& state);

// Whether an SSH server answers at host:port: its first line starts with "SSH-".
bool sshAnswers(const QString& host, int port, int timeoutMs);

} // namespace MachineLifecycle

} // namespace tovra::cli
