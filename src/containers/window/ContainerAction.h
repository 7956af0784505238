#pragma once

namespace tovra {

// What a container row's buttons (and its double click) ask the window controller to do.
enum class ContainerAction { startStop, restart, shell, logs, history, open, remove };

} // namespace tovra
