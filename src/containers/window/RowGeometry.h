#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <array>

namespace tovra {

// Where the parts of a container or image row go, kept apart from painting so it can be checked
// with tables of sizes.
struct RowGeometry {
    // Fitting heights of the three text styles (name, detail, columns).
    struct TextHeights {
        qreal name = 0;
        qreal detail = 0;
        qreal column = 0;
    };

    QRectF dot;
    QRectF name;
    QRectF detail;
    std::array<QRectF, 3> columns;
    QList<QRectF> buttons;
    // Where a row draws its figures over time, carved off a column's right end; empty when none.
    QRectF sparkline;

    bool operator==(const RowGeometry&) const = default;

    // `shares` split the width between the name column and the buttons among the three columns.
    static RowGeometry compute(const QSizeF& size, int buttonCount, const std::array<double, 3>& shares,
                               const TextHeights& heights);

    // Gives the right end of column `column` (at most `width`, at most `share` of it) to `sparkline`,
    // `inset` from the row's top and bottom; the column's text keeps the rest.
    void carveSparkline(int column, qreal width, qreal share, qreal rowHeight, qreal inset);

    // Index of the button under `point`, or -1.
    int buttonAt(const QPointF& point) const;
};

} // namespace tovra
