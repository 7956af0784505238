/*
 * Supplies the platform's general and fixed-pitch fonts at sizes that come out in logical pixels,
 * both through one shared conversion.
 */
#include "WindowFonts.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace tovra::WindowFonts {

namespace {

QFont sized(QFont font, qreal points, QFont::Weight weight) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // Qt multiplies point sizes by dpi / 72, and this cancels it: 12 at 96 dpi becomes 9 points,
    // drawn 12 pixels high.
    font.setPointSizeF(points * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

} // namespace

QFont system(qreal points, QFont::Weight weight) {
    return sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont), points, weight);
}

QFont monospaced(qreal points, QFont::Weight weight) {
    return sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), points, weight);
}

} // namespace tovra::WindowFonts
