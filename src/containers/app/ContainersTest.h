#pragma once

#include <QString>

namespace tovra::containers {

// The headless self-check: with "TOVRA_CONTAINERS_TEST" set to a log file's path, the program starts
// two test containers on the engine it finds, lets two window controllers load them, logs what their
// rows show, removes the containers again and quits.
namespace ContainersTest {

// False at once without the variable. Otherwise empties the log, schedules the check for when the
// event loop runs, and returns true (the window is then not shown).
bool run();

} // namespace ContainersTest

} // namespace tovra::containers
