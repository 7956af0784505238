#pragma once

#include "EngineTarget.h"
#include "Invocation.h"

namespace tovra::cli::ContainerStats {

// `tovra stats [NAME…] [--no-stream]`: the live CPU and memory figures the containers window shows,
// from the window's own poller. Streams until SIGINT or SIGTERM (exit 0): redrawn in place on a
// terminal, one block (or one JSON line per container) per sample otherwise.
int run(const EngineTarget& engine, const Invocation& invocation);

} // namespace tovra::cli::ContainerStats
