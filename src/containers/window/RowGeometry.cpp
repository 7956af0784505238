/*
 * Computes a row's rectangles from its size, then lets callers carve out a sparkline and hit-test
 * buttons. carveSparkline() changes a column that compute() laid out, so it comes second.
 */
#include "RowGeometry.h"

#include <algorithm>
#include <cmath>

namespace tovra {

RowGeometry RowGeometry::compute(const QSizeF& size, int buttonCount, const std::array<double, 3>& shares,
                                 const TextHeights& heights) {
    const qreal w = size.width();
    const qreal h = size.height();
    RowGeometry g;
    g.dot = QRectF(14, (h - 8) / 2, 8, 8);

    const qreal buttonArea = 30.0 * buttonCount + 6;
    const qreal available = w - 32 - buttonArea - 12;
    // At width 600 with two buttons, buttonArea is 66, available 490 and the name column 196,
    // leaving 294 for the columns. Narrow rows keep 170 for the name; rest may go negative, so
    // column widths stop at 0.
    const qreal nameWidth = std::max(0.4 * available, 170.0);
    g.name = QRectF(32, 7, nameWidth - 10, heights.name);
    g.detail = QRectF(32, h - heights.detail - 7, nameWidth - 10, heights.detail);

    const qreal rest = available - nameWidth;
    qreal before = 0;
    for (std::size_t i = 0; i < g.columns.size(); ++i) {
        g.columns[i] = QRectF(32 + nameWidth + rest * before, (h - heights.column) / 2,
                              std::max(rest * shares[i] - 10, 0.0), heights.column);
        before += shares[i];
    }

    for (int i = 0; i < buttonCount; ++i)
        g.buttons.append(QRectF(w - buttonArea + 30.0 * i, (h - 26) / 2, 26, 26));
    return g;
}

void RowGeometry::carveSparkline(int column, qreal width, qreal share, qreal rowHeight, qreal inset) {
    QRectF& text = columns.at(std::size_t(column));
    const qreal w = std::floor(std::min(width, text.width() * share));
    // Under 12 wide, no sparkline is drawn and the text keeps its full width.
    if (w < 12) {
        sparkline = {};
        return;
    }
    sparkline = QRectF(text.right() - w, inset, w, std::max(rowHeight - 2 * inset, 0.0));
    text.setRight(sparkline.left() - 8);
}

int RowGeometry::buttonAt(const QPointF& point) const {
    for (int i = 0; i < buttons.size(); ++i) {
        if (buttons[i].contains(point)) return i;
    }
    // The 4 wide gaps between buttons belong to none.
    return -1;
}

} // namespace tovra
