#pragma once

#include <QFont>

// Fonts sized in points as the windows' measurements are: one point is one logical pixel, whatever
// the screen's dots per inch, so a row of some 50 pixels holds a 13.5-point name and an 11-point
// detail line.
namespace tovra::WindowFonts {

QFont system(qreal points, QFont::Weight weight = QFont::Normal);
QFont monospaced(qreal points, QFont::Weight weight = QFont::Normal);

} // namespace tovra::WindowFonts
