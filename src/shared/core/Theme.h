#pragma once

#include "Palette.h"

#include <optional>

namespace tovra {

// One theme file: "key = value" lines naming palette roles with hex colours.
struct Theme {
    QString id;
    QString name;
    Palette palette;
    std::optional<QString> font;
    std::optional<QString> mono;
    std::optional<Color> border;
    std::optional<QString> terminal;
    std::optional<double> terminalAlpha;

    // Nothing when fewer than 8 roles carry a valid colour.
    static std::optional<Theme> parse(const QString& id, QStringView text);

    bool operator==(const Theme&) const = default;
};

} // namespace tovra
