/*
 * Drives the colour roles from one table that pairs a role's name with a pointer to its member.
 * The Mocha palette is built first, from a parallel table of hex strings, and other palettes start
 * as a copy of it. A new role needs the member and an entry in both tables.
 */
#include "shared/core/Palette.h"

namespace tovra {

namespace {

using Member = Color Palette::*;

constexpr std::array<std::pair<const char*, Member>, 19> kRoles{{
    {"crust", &Palette::crust},         {"mantle", &Palette::mantle},   {"base", &Palette::base},
    {"surface0", &Palette::surface0},   {"surface1", &Palette::surface1}, {"overlay", &Palette::overlay},
    {"subtext", &Palette::subtext},     {"text", &Palette::text},       {"rosewater", &Palette::rosewater},
    {"red", &Palette::red},             {"peach", &Palette::peach},     {"yellow", &Palette::yellow},
    {"green", &Palette::green},         {"teal", &Palette::teal},       {"sapphire", &Palette::sapphire},
    {"blue", &Palette::blue},           {"lavender", &Palette::lavender}, {"mauve", &Palette::mauve},
    {"pink", &Palette::pink},
}};

// Matched to kRoles by index, so "11111b" is crust and "f5c2e7" is pink; reordering one table
// means reordering the other.
constexpr std::array<const char*, 19> kMochaHex{
    "11111b", "181825", "1e1e2e", "313244", "45475a", "6c7086", "a6adc8", "cdd6f4", "f5e0dc", "f38ba8",
    "fab387", "f9e2af", "a6e3a1", "94e2d5", "74c7ec", "89b4fa", "b4befe", "cba6f7", "f5c2e7"};

} // namespace

const QStringList& Palette::roles() {
    static const QStringList names = [] {
        QStringList list;
        for (const auto& [name, member] : kRoles) list << QString::fromLatin1(name);
        return list;
    }();
    return names;
}

// The tag keeps this constructor apart from the default one, which calls mocha() and would
// re-enter it while the static is being built.
Palette::Palette(MochaTag) {
    for (size_t i = 0; i < kRoles.size(); ++i) this->*kRoles[i].second = *Color::fromHex(QString::fromLatin1(kMochaHex[i]));
}

const Palette& Palette::mocha() {
    static const Palette palette{MochaTag{}};
    return palette;
}

Palette::Palette(const QHash<QString, Color>& colors, bool light) : Palette(mocha()) {
    for (const auto& [name, member] : kRoles) {
        auto it = colors.find(QString::fromLatin1(name));
        if (it != colors.end()) this->*member = *it;
    }
    isLight = light;
}

const Color* Palette::role(QStringView name) const {
    for (const auto& [roleName, member] : kRoles)
        if (name == QLatin1String(roleName)) return &(this->*member);
    return nullptr;
}

// as_const selects the const overload; without it this would call itself. The cast is valid
// because this object is not const.
Color* Palette::role(QStringView name) {
    return const_cast<Color*>(std::as_const(*this).role(name));
}

} // namespace tovra
