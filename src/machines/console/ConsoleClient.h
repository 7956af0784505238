#pragma once

#include <QString>
#include <optional>

namespace tovra::machines {

// The console window's side of a machine's serial console: the program's own executable started
// with "--console PATH [NAME]" inside a terminal. It connects to the console socket, puts the
// terminal in raw mode and copies bytes both ways until the connection ends. It never starts the
// graphical application.
namespace ConsoleClient {

// Runs the client and ends the process: status 0 when the connection ended, status 1 (after a
// message on standard error and a 3-second pause, so the window can be read before it closes) when
// nothing could be reached at `socketPath`. The terminal is restored on every way out, signals
// that end the process included.
[[noreturn]] void run(const QString& socketPath, const QString& name);

// The display name used when the command line names none.
inline constexpr auto defaultName = "VM";

// The message written when the console cannot be reached.
inline constexpr auto unreachableMessage = "Tovra Machines isn't serving this console any more.\n";

} // namespace ConsoleClient

// Called first thing in main(), before any application object exists: when the command line holds
// "--console" followed by at least one argument, runs the client (which never returns). Otherwise
// returns nothing and the program starts as usual ("--console" as the last argument included).
std::optional<int> consoleMode(int argc, char** argv);

} // namespace tovra::machines
