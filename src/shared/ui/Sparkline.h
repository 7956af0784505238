#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QtGlobal>

class QPainter;

namespace tovra {

// A small line of values over time, painted inside a row's own paint (no widget of its own). The
// newest sample sits at the frame's right edge at `nowMs`, one `spanMs` reaches across the frame, and
// values run from 0 at the bottom to `top` at the top (clamped there).
struct Sparkline {
    struct Sample {
        qint64 timeMs = 0;
        double value = 0;
    };

    // The points the line is drawn through, in the order of `samples` (oldest first); samples older
    // than one span are left out.
    static QList<QPointF> points(const QList<Sample>& samples, const QRectF& frame, qint64 nowMs,
                                 qint64 spanMs, double top);
    // A scale for the values: their peak, but at least `floor` so a quiet line stays low.
    static double topFor(const QList<Sample>& samples, double floor);
    // A polyline through `points`, with a faint fill under it when `fill` is valid.
    static void paint(QPainter& painter, const QList<QPointF>& points, const QRectF& frame,
                      const QColor& line, qreal width, const QColor& fill = {});
};

} // namespace tovra
