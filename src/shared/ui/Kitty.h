#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Interactive terminal work (a shell in a container, a followed log, a guest's console) goes to a new
// kitty window instead of an embedded terminal.
namespace tovra::Kitty {

// Starts `kitty --title TITLE [--hold] ARGUMENTS…` detached, the arguments passed as they are (no
// shell is involved unless the caller puts one there). `extraEnvironment` is laid over this
// process's environment for the terminal (the containers program sets DOCKER_HOST there, so the
// docker CLI in it talks to the engine the window shows). False when kitty is not on PATH (then
// nothing is started) or could not be started.
bool open(const QString& title, const QStringList& arguments, bool hold,
          const QProcessEnvironment& extraEnvironment = {});

// The kitty that open() starts: the first executable one on PATH, or empty when there is none.
QString program();

// The argument list given to kitty, program excluded.
QStringList commandLine(const QString& title, const QStringList& arguments, bool hold);

} // namespace tovra::Kitty
