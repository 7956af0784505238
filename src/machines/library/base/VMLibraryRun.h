#pragma once

#include "Cancellation.h"

#include <QString>
#include <QStringList>
#include <chrono>

// The runner for external command-line tools (tar, xorriso), for every room of the library.
namespace tovra::machines::VMLibrary {

// The longest a tool may run: unpacking a large image archive on a slow disk takes minutes.
inline constexpr std::chrono::milliseconds toolTimeLimit = std::chrono::minutes(30);
// The most output a tool may write: the tools say a few lines, and a program that prints without
// end (a guest answering through ssh, an archive with endless warnings) is stopped here.
inline constexpr qsizetype outputLimit = 1 << 20;

// Runs the program at `path` (no search path, no shell) and returns its combined output. A start
// failure or an unsuccessful exit throws VMError ("NAME failed: OUTPUT"). The tool reads
// /dev/null, runs in a session of its own and is killed with everything it started when `limit`
// passes (VMError) or when the calling thread ends, and stopped once it has written more than
// outputLimit (VMError). Blocks; callable from any thread.
QString run(const QString& path, const QStringList& arguments,
            std::chrono::milliseconds limit = toolTimeLimit);
// The same, ended early (the tool killed, VMError of Cancellation::message()) once `cancellation` is set.
QString run(const QString& path, const QStringList& arguments, const Cancellation* cancellation,
            std::chrono::milliseconds limit = toolTimeLimit);

} // namespace tovra::machines::VMLibrary
