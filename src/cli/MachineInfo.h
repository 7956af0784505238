#pragma once

#include "Invocation.h"

namespace tovra::cli {

// `tovra vm info NAME`: one machine in full, as its record, the owner and its folder say: the
// record's resources, image, network and user, the live state and address, the SSH command, port
// forwards, shared folders and snapshots. Returns the exit status; throws CommandFailure.
namespace MachineInfo {

int info(const Invocation& invocation);

} // namespace MachineInfo

} // namespace tovra::cli
