#pragma once

#include "Theme.h"

#include <QList>

namespace tovra::ThemeLibrary {

// Shipped themes first, then the user's "themes" folder; a later file with the same id wins.
// Sorted dark before light, then by lower-cased name. Cached until the next reload.
const QList<Theme>& all(bool reload = false);

// Exact, case-sensitive id match in the cache (scans once when the cache is still empty).
std::optional<Theme> theme(const std::optional<QString>& id);

// The first existing of <executable>/../share/tovra/Themes and ./Resources/Themes.
std::optional<QString> bundledDirectory();

} // namespace tovra::ThemeLibrary
