/*
 * Draws small single-colour icons from vector paths looked up by name. A table maps each name to a
 * function that builds its outline on a common grid; drawing finds the entry, builds the shape,
 * then scales and centres it in the caller's rectangle. The pixmap function is a thin layer that
 * prepares a transparent surface and hands it to the same drawing code. The table and the name
 * list are built once, on first use, and stay unchanged afterwards.
 */
#include "Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>
#include <map>

namespace tovra::Symbols {

namespace {

// Every symbol is drawn on a 24 × 24 grid; outlines use a 2-unit pen with round ends.
constexpr qreal kGrid = 24;

// Either path may stay empty and is then skipped. When both are set, the outline is painted over
// the fill.
struct Shape {
    QPainterPath fill;   // filled in the tint
    QPainterPath stroke; // outlined in the tint
};

QPainterPath arrowHead(QPointF tip, qreal angleDegrees, qreal length = 4.5) {
    QPainterPath path;
    const qreal a = qDegreesToRadians(angleDegrees);
    for (qreal side : {-1.0, 1.0}) {
        const qreal b = a + M_PI + side * qDegreesToRadians(40.0);
        path.moveTo(tip);
        path.lineTo(tip + QPointF(std::cos(b), std::sin(b)) * length);
    }
    return path;
}

// An open circle with an arrow at its end, turning clockwise on screen (y grows downward).
QPainterPath circularArrow(QPointF centre, qreal radius, qreal fromDegrees, qreal spanDegrees) {
    QPainterPath path;
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    // Starting the subpath on the arc itself keeps arcTo from drawing a line to it from the
    // origin.
    path.arcMoveTo(box, fromDegrees);
    path.arcTo(box, fromDegrees, spanDegrees);
    const qreal endAngle = qDegreesToRadians(fromDegrees + spanDegrees);
    // Sine is negated because arc angles count upward while screen y grows downward. From 60 with
    // span -300 the arc ends at -240, so a radius of 7.5 around (12, 12.5) puts the tip near
    // (8.25, 6).
    const QPointF tip = centre + QPointF(std::cos(endAngle), -std::sin(endAngle)) * radius;
    // Qt's arc angles run counter-clockwise; a negative span travels clockwise, so the tangent
    // at the end points along the clockwise direction.
    const qreal tangent = -(fromDegrees + spanDegrees) + (spanDegrees < 0 ? 90 : -90);
    path.addPath(arrowHead(tip, tangent));
    return path;
}

// The table holds builders, not finished paths, so listing or checking names constructs no
// geometry; each draw builds its shape afresh.
const std::map<QString, std::function<Shape()>>& shapes() {
    static const std::map<QString, std::function<Shape()>> table{
        {QStringLiteral("stop.fill"),
         [] {
             Shape s;
             s.fill.addRoundedRect(QRectF(5, 5, 14, 14), 3, 3);
             return s;
         }},
        {QStringLiteral("play.fill"),
         [] {
             Shape s;
             s.fill.moveTo(7, 4.5);
             s.fill.lineTo(19.5, 12);
             s.fill.lineTo(7, 19.5);
             s.fill.closeSubpath();
             return s;
         }},
        {QStringLiteral("arrow.clockwise"),
         [] {
             Shape s;
             s.stroke = circularArrow(QPointF(12, 12.5), 7.5, 60, -300);
             return s;
         }},
        {QStringLiteral("terminal"),
         [] {
             Shape s;
             s.stroke.addRoundedRect(QRectF(2.5, 4, 19, 16), 3, 3);
             s.stroke.moveTo(6.5, 9);
             s.stroke.lineTo(9.5, 12);
             s.stroke.lineTo(6.5, 15);
             s.stroke.moveTo(11.5, 15.5);
             s.stroke.lineTo(16.5, 15.5);
             return s;
         }},
        {QStringLiteral("doc.text"),
         [] {
             Shape s;
             s.stroke.moveTo(14, 3);
             s.stroke.lineTo(6, 3);
             // The control point is the sharp corner itself, so the curve rounds it off over 1.5
             // units on each side.
             s.stroke.quadTo(4.5, 3, 4.5, 4.5);
             s.stroke.lineTo(4.5, 19.5);
             s.stroke.quadTo(4.5, 21, 6, 21);
             s.stroke.lineTo(18, 21);
             s.stroke.quadTo(19.5, 21, 19.5, 19.5);
             s.stroke.lineTo(19.5, 8.5);
             s.stroke.closeSubpath();
             s.stroke.moveTo(14, 3);
             s.stroke.lineTo(14, 8.5);
             s.stroke.lineTo(19.5, 8.5);
             for (qreal y : {12.5, 15.5, 18.0}) {
                 s.stroke.moveTo(8, y);
                 // The last text line stops short, like the end of a paragraph.
                 s.stroke.lineTo(y == 18.0 ? 13 : 16, y);
             }
             return s;
         }},
        {QStringLiteral("clock.arrow.circlepath"),
         [] {
             Shape s;
             s.stroke = circularArrow(QPointF(12.5, 12), 8, 200, 300);
             s.stroke.moveTo(12.5, 7.5);
             s.stroke.lineTo(12.5, 12);
             s.stroke.lineTo(15.5, 14);
             return s;
         }},
        {QStringLiteral("safari"),
         [] {
             Shape s;
             s.stroke.addEllipse(QPointF(12, 12), 9, 9);
             // The needle is a thin diamond, point-symmetric about the dial's centre (12, 12),
             // with its tips at the upper right and lower left.
             s.fill.moveTo(16.5, 7.5);
             s.fill.lineTo(13.6, 13.6);
             s.fill.lineTo(7.5, 16.5);
             s.fill.lineTo(10.4, 10.4);
             s.fill.closeSubpath();
             return s;
         }},
        {QStringLiteral("trash"),
         [] {
             Shape s;
             s.stroke.moveTo(3.5, 6.5);
             s.stroke.lineTo(20.5, 6.5);
             s.stroke.moveTo(9, 6.5);
             s.stroke.lineTo(9.5, 3.5);
             s.stroke.lineTo(14.5, 3.5);
             s.stroke.lineTo(15, 6.5);
             s.stroke.moveTo(5.5, 6.5);
             s.stroke.lineTo(6.5, 19.5);
             s.stroke.quadTo(6.7, 21, 8.2, 21);
             s.stroke.lineTo(15.8, 21);
             s.stroke.quadTo(17.3, 21, 17.5, 19.5);
             s.stroke.lineTo(18.5, 6.5);
             for (qreal x : {10.0, 14.0}) {
                 s.stroke.moveTo(x, 10);
                 s.stroke.lineTo(x, 17.5);
             }
             return s;
         }},
        {QStringLiteral("plus"),
         [] {
             Shape s;
             s.stroke.moveTo(12, 4);
             s.stroke.lineTo(12, 20);
             s.stroke.moveTo(4, 12);
             s.stroke.lineTo(20, 12);
             return s;
         }},
        {QStringLiteral("key.horizontal"),
         [] {
             Shape s;
             s.stroke.addEllipse(QPointF(7, 12), 4.5, 4.5);
             // The shaft starts where the ring's outline ends: 7 + 4.5 = 11.5.
             s.stroke.moveTo(11.5, 12);
             s.stroke.lineTo(21, 12);
             s.stroke.moveTo(17, 12);
             s.stroke.lineTo(17, 15.5);
             s.stroke.moveTo(20.5, 12);
             s.stroke.lineTo(20.5, 14.5);
             return s;
         }},
    };
    return table;
}

} // namespace

const QStringList& names() {
    static const QStringList list = [] {
        QStringList out;
        // The map iterates in key order, so the names come out sorted, not in the order of the
        // table above.
        for (const auto& [name, make] : shapes()) out << name;
        return out;
    }();
    return list;
}

bool has(const QString& name) { return shapes().count(name) != 0; }

void draw(QPainter& painter, const QString& name, const QRectF& rect, const QColor& tint) {
    auto it = shapes().find(name);
    if (it == shapes().end()) return;
    const Shape shape = it->second();
    const qreal side = std::min(rect.width(), rect.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The origin moves to the corner of the centred square before scaling, so the offset is in the
    // caller's units. A 30 by 20 rectangle gives side 20, an offset of (5, 0) and a scale of
    // 20/24, which also thins the 2-unit pen to about 1.7.
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / kGrid, side / kGrid);
    if (!shape.fill.isEmpty()) painter.fillPath(shape.fill, tint);
    if (!shape.stroke.isEmpty()) {
        QPen pen(tint, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.strokePath(shape.stroke, pen);
    }
    painter.restore();
}

QPixmap pixmap(const QString& name, int size, const QColor& tint, qreal devicePixelRatio) {
    // The buffer is sized in device pixels: 16 at a ratio of 1.5 makes 24. Setting the ratio
    // before the painter opens lets the drawing below keep to logical coordinates.
    QPixmap out(QSize(size, size) * devicePixelRatio);
    out.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined until filled.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    draw(painter, name, QRectF(0, 0, size, size), tint);
    return out;
}

} // namespace tovra::Symbols
