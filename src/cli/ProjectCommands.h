#pragma once

#include "Invocation.h"

namespace tovra::cli {

class EngineTarget;

// project ls, and start, stop, restart and rm of whole compose projects as the window's project
// headers do them (ProjectRun). Each returns the exit status; engine failures throw DockerError.
namespace ProjectCommands {

bool handles(const QString& commandName);
int run(const EngineTarget& engine, const Invocation& invocation);

} // namespace ProjectCommands

} // namespace tovra::cli
