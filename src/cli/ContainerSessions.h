#pragma once

#include "Invocation.h"
#include "containers/actions/TerminalCommands.h"

namespace tovra::cli {

class EngineTarget;

// shell, exec and run: the engine's CLI with the command line the window opens in kitty, which
// `tovra` then becomes (see ProcessReplacement), talking to the same engine through DOCKER_HOST.
namespace ContainerSessions {

bool handles(const QString& commandName);
// Wrong usage found before any engine is asked: a container name outside the engines' rule (it
// would reach the CLI's command line). Throws UsageError.
void check(const Invocation& invocation);
// The container or image looked up through `engine` (so a missing or stopped one is reported in
// the command's own words), and the command line for it. Throws DockerError.
TerminalCommand command(const EngineTarget& engine, const Invocation& invocation);
// Becomes the CLI of `command`.
[[noreturn]] void replaceWith(const TerminalCommand& command);

} // namespace ContainerSessions

} // namespace tovra::cli
