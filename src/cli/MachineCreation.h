#pragma once

#include "Invocation.h"

namespace tovra::cli {

// `vm create`: the library's creation pipeline, its stages on standard error (a bar on a terminal).
// It is the one command that downloads, so it is the one that needs the network library. `tovra`
// itself links without it, which every other command's start is the quicker for, and hands this
// command to tovra-vm-create: the same program with the pipeline linked in.
namespace MachineCreation {

// Returns the exit status; throws CommandFailure or UsageError.
int create(const Invocation& invocation);
// `vm pull`: the base image of a catalogue entry into the image cache, prepared as a creation
// prepares it (resumed, checked against its published digest, converted); also handed over.
int pull(const Invocation& invocation);

} // namespace MachineCreation

} // namespace tovra::cli
