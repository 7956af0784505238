#pragma once

#include <QString>
#include <QStringList>

namespace tovra::containers {

// Interactive terminal work (a shell in a container, a followed log, an image run) goes to a new
// kitty window instead of an embedded terminal.
namespace Kitty {

// Starts `kitty --title TITLE [--hold] ARGUMENTS…` detached, the arguments passed as they are (no
// shell is involved unless the caller puts one there). `dockerSocket`, when given, becomes
// DOCKER_HOST in the terminal's environment, so the docker CLI in it talks to the engine the window
// shows rather than to whatever its own defaults find. False when kitty is not on PATH (then nothing
// is started) or could not be started.
bool open(const QString& title, const QStringList& arguments, bool hold, const QString& dockerSocket = {});

// The argument list given to kitty, program excluded.
QStringList commandLine(const QString& title, const QStringList& arguments, bool hold);

} // namespace Kitty

} // namespace tovra::containers
