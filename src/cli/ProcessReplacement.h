#pragma once

#include <QStringList>

namespace tovra::cli {

// The commands that hand the terminal over to another program (ssh, the engine's CLI) become it,
// so its exit status, signals and terminal pass through untouched.
namespace ProcessReplacement {

// Replaces this process with `command` (program first, found on PATH). Returns only by exiting 1
// with the reason on standard error when the program cannot be started.
[[noreturn]] void replaceWith(const QStringList& command);

} // namespace ProcessReplacement

} // namespace tovra::cli
