#pragma once

#include "Invocation.h"

#include <QString>

namespace tovra::cli {

class EngineTarget;

// `tovra inspect`, `tovra volumes ls|rm|prune` and `tovra networks ls|rm|prune`: what the window's
// details pane, Volumes tab and Networks tab show and do, over the same records and rules.
namespace ResourceCommands {

bool handles(const QString& name);
// Engine failures throw DockerError (the caller reports them); several removals report each failure
// and give 1.
int run(const EngineTarget& engine, const Invocation& invocation);

} // namespace ResourceCommands
} // namespace tovra::cli
