#pragma once

#include <QString>

namespace tovra::machines {

// Makes `path` (and any missing parents, with the usual permissions) with mode 0700: machine
// folders and the image cache hold guests' disks, which other local users must not read. True
// when this call made the folder, false when a folder was there already (left as it is). Throws
// VMError ("Couldn't create the folder “…”: reason"), also when something else is in the way.
bool makePrivateFolder(const QString& path);

} // namespace tovra::machines
