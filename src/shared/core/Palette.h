#pragma once

#include "shared/core/Color.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace tovra {

// Nineteen colour roles named after the Catppuccin palette, plus the light flag.
struct Palette {
    Color crust, mantle, base, surface0, surface1, overlay, subtext, text, rosewater, red, peach, yellow,
        green, teal, sapphire, blue, lavender, mauve, pink;
    bool isLight = false;

    static const QStringList& roles();
    static const Palette& mocha();

    Palette() : Palette(mocha()) {}
    // Every role missing from `colors` takes its Mocha colour.
    Palette(const QHash<QString, Color>& colors, bool isLight);

    // The colour of a role by its name in roles(); nullptr for an unknown name.
    const Color* role(QStringView name) const;
    Color* role(QStringView name);

    bool operator==(const Palette&) const = default;

private:
    struct MochaTag {};
    explicit Palette(MochaTag);
};

} // namespace tovra
