#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QStringList>

class QPainter;

namespace tovra::Symbols {

// The names the rows ask for: "stop.fill", "play.fill", "arrow.clockwise", "terminal", "doc.text",
// "clock.arrow.circlepath", "safari", "trash", "plus", "key.horizontal".
const QStringList& names();
bool has(const QString& name);

// Draws the symbol centred in `rect` (kept square) in `tint`; an unknown name draws nothing.
void draw(QPainter& painter, const QString& name, const QRectF& rect, const QColor& tint);

// A transparent square pixmap of side `size` logical pixels holding the symbol.
QPixmap pixmap(const QString& name, int size, const QColor& tint, qreal devicePixelRatio = 1.0);

} // namespace tovra::Symbols
