#pragma once

namespace tovra {

// The buttons of a compose project's header.
enum class ProjectAction { start, stop, restart, remove };

} // namespace tovra
