/*
 * Plots timed values as a line in three stateless steps: topFor picks a scale, points maps samples
 * to frame coordinates with it, and paint strokes the result.
 */
#include "Sparkline.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace tovra {

QList<QPointF> Sparkline::points(const QList<Sample>& samples, const QRectF& frame, qint64 nowMs,
                                 qint64 spanMs, double top) {
    QList<QPointF> points;
    // Guards the divisions by spanMs and top below; the empty list then makes paint return at
    // once.
    if (spanMs <= 0 || top <= 0 || frame.isEmpty()) return points;
    points.reserve(samples.size());
    for (const Sample& sample : samples) {
        const qint64 age = nowMs - sample.timeMs;
        if (age > spanMs) continue;
        // A sample stamped after nowMs counts as age 0; with a span of 60000 and a width of 100,
        // age 15000 lands 25 left of the right edge.
        const double x = frame.right() - double(std::max<qint64>(age, 0)) / double(spanMs) * frame.width();
        const double share = std::clamp(sample.value / top, 0.0, 1.0);
        points.append(QPointF(x, frame.bottom() - share * frame.height()));
    }
    return points;
}

double Sparkline::topFor(const QList<Sample>& samples, double floor) {
    double top = floor;
    for (const Sample& sample : samples)
        top = std::max(top, sample.value);
    return top;
}

void Sparkline::paint(QPainter& painter, const QList<QPointF>& points, const QRectF& frame,
                      const QColor& line, qreal width, const QColor& fill) {
    if (points.isEmpty()) return;
    painter.save();
    // The extra pixel keeps strokes centred on the frame's edge, as at value 0, from losing their
    // outer half.
    painter.setClipRect(frame.adjusted(-1, -1, 1, 1));
    if (fill.isValid() && points.size() >= 2) {
        QPainterPath area;
        area.moveTo(points.first().x(), frame.bottom());
        for (const QPointF& point : points)
            area.lineTo(point);
        area.lineTo(points.last().x(), frame.bottom());
        area.closeSubpath();
        painter.fillPath(area, fill);
    }
    painter.setPen(QPen(line, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // A polyline needs two points, so a lone sample becomes a round dot.
    if (points.size() == 1)
        painter.drawPoint(points.first());
    else
        painter.drawPolyline(points.constData(), int(points.size()));
    painter.restore();
}

} // namespace tovra
