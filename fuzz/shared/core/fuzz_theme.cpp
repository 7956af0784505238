// Theme files from the user's themes folder, on arbitrary text: never a failure, and a theme read
// twice from one text is the same theme.
#include "shared/core/Theme.h"

#include <cstdlib>

using tovra::Theme;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<Theme> theme = Theme::parse(QStringLiteral("fuzz"), text);
    if (!theme) return 0;
    if (theme->id != QLatin1String("fuzz") || theme->name.isEmpty()) std::abort();
    const std::optional<Theme> again = Theme::parse(QStringLiteral("fuzz"), text);
    // NaN is the one value unequal to itself.
    if (!again || again->name != theme->name || !(again->palette == theme->palette)) std::abort();
    return 0;
}
