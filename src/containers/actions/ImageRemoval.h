#pragma once

#include "containers/engine/DockerImage.h"

#include <QString>

// How an image is removed, as the window's trash button does it and `tovra rmi` by id.
namespace tovra::ImageRemoval {

// The DELETE path: with exactly one tag, through that tag, leaving other names of the same image
// alone; with several, the id with force, taking them all; with none, the id.
QString path(const engine::DockerImage& image);
// Whether that path forces the removal (several tags), which the engine then does even for an image
// a stopped container uses.
bool forces(const engine::DockerImage& image);

} // namespace tovra::ImageRemoval
