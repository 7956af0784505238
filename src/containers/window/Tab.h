#pragma once

namespace tovra {

// The list the containers window shows.
enum class Tab { containers, images, volumes, networks };

} // namespace tovra
