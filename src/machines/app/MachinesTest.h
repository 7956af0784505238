#pragma once

namespace tovra::machines {

class MachinesAppDelegate;

// The headless end-to-end check: with "TOVRA_MACHINES_TEST" set to a log file's path it makes a small
// machine from a catalogue image ("TOVRA_MACHINES_IMAGE", else "debian-13"), boots it, waits for the
// console's shell prompt, drives the console through a real client process, waits for the address,
// runs a command over SSH, logs one line per step and quits through the program's quit gate.
namespace MachinesTest {

// False without "TOVRA_MACHINES_TEST" (a normal start). Otherwise empties the log, starts the check
// and returns true: the window is then never shown.
bool run(MachinesAppDelegate& delegate);

// Before the application object exists: the check never shows a window, so with it on and no
// display named (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM all unset) the offscreen platform is
// chosen instead of one that would abort for want of a display.
void choosePlatform();

} // namespace MachinesTest

} // namespace tovra::machines
