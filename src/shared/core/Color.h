#pragma once

#include <QStringView>
#include <QtGlobal>
#include <optional>

class QColor;

namespace tovra {

// A colour as theme files and palettes hold it: 8-bit red, green, blue and alpha. The core keeps
// colours in this form so that it needs no GUI library; the conversions to and from QColor are the
// UI library's (shared/ui/Color.cpp), so drawing code can hand a palette role straight to a painter.
struct Color {
    quint8 red = 0, green = 0, blue = 0, alpha = 255;

    constexpr Color() = default;
    constexpr Color(quint8 r, quint8 g, quint8 b, quint8 a = 255) : red(r), green(g), blue(b), alpha(a) {}
    // 0xRRGGBB, opaque.
    static constexpr Color fromRgb(quint32 rgb) {
        return Color(quint8(rgb >> 16), quint8(rgb >> 8), quint8(rgb));
    }

    // Reads "RRGGBB" or "RRGGBBAA", optionally behind one "#", trimmed of spaces and tabs.
    static std::optional<Color> fromHex(QStringView text);

    // 0xRRGGBB, alpha left out.
    constexpr quint32 rgb() const { return quint32(red) << 16 | quint32(green) << 8 | blue; }

    operator QColor() const;
    Color& operator=(const QColor& color);

    bool operator==(const Color&) const = default;
};

} // namespace tovra
