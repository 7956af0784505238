#pragma once

#include "EngineTarget.h"
#include "Invocation.h"

namespace tovra::cli::ProjectLogs {

// `tovra logs --project P [-f] [-t] [--tail N]`: the logs of a compose project's containers as one
// stream in the order of the engine's timestamps, as the window's project log shows them: each line
// after its service (coloured on a terminal), standard error lines on standard error, escapes other
// than colours dropped. With -f, lines that arrive together are put in time order before printing.
int run(const EngineTarget& engine, const Invocation& invocation);

} // namespace tovra::cli::ProjectLogs
