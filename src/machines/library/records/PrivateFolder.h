#pragma once

#include <QString>

namespace tovra::machines {

// Makes `path` (and any missing parents) with mode 0700: machine folders and the image cache hold
// guests' disks and keys, which other local users must not read; missing parents get 0700 as the
// XDG base directory rules ask. True when this call made the folder, false when a folder was there
// already, which is then tightened as below. Throws VMError ("Couldn't create the folder “…”:
// reason"), also when something else is in the way.
bool makePrivateFolder(const QString& path);

// Takes every permission for group and others off the folder at `path` when it is a real folder
// (not a link) owned by this user; anything else is left as it is. Never fails.
void tightenFolder(const QString& path);

} // namespace tovra::machines
