#pragma once

namespace tovra {

// What a container row's buttons (and its double click) ask the window controller to do.
// `showLog` is the row menu's "Show Log": the log in a window of the program's own.
enum class ContainerAction { startStop, restart, shell, logs, history, open, remove, showLog };

} // namespace tovra
