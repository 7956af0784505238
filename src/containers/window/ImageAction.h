#pragma once

namespace tovra {

// What an image row's buttons (and its double click) ask the window controller to do.
enum class ImageAction { run, remove };

} // namespace tovra
