/*
 * Lays a row out from left to right as dot, name above detail, state, address and a strip of
 * buttons against the right edge, and finds the button at a point. Everything follows from the
 * size, the button count and the text heights, so a result holds until one of them changes.
 */
#include "VMRowGeometry.h"

#include <algorithm>

namespace tovra::machines {

VMRowGeometry VMRowGeometry::compute(const QSizeF& size, int buttonCount, const TextHeights& heights) {
    const qreal w = size.width();
    const qreal h = size.height();
    VMRowGeometry g;
    g.dot = QRectF(14, (h - 8) / 2, 8, 8);

    // Each button takes 26 plus a gap of 4, and the last ends 10 short of the right edge. With
    // width 800 and four buttons the strip is 126, 630 is left for text, and the columns are 315,
    // 126 and 189.
    const qreal strip = 30.0 * buttonCount + 6;
    const qreal available = w - 32 - strip - 12;
    const qreal nameColumn = std::max(available * 0.5, 180.0);
    const qreal stateColumn = std::max(available * 0.2, 90.0);
    const qreal rest = available - nameColumn - stateColumn;

    g.name = QRectF(32, 8, nameColumn - 10, heights.name);
    g.detail = QRectF(32, h - heights.detail - 8, nameColumn - 10, heights.detail);
    g.state = QRectF(32 + nameColumn, (h - heights.state) / 2, stateColumn - 10, heights.state);
    // The two minimum widths can use up all the room and make `rest` negative; the address then
    // gets width 0.
    g.address = QRectF(32 + nameColumn + stateColumn, (h - heights.address) / 2, std::max(rest - 10, 0.0),
                       heights.address);
    for (int i = 0; i < buttonCount; ++i)
        g.buttons.append(QRectF(w - strip + 30.0 * i, (h - 26) / 2, 26, 26));
    return g;
}

int VMRowGeometry::buttonAt(const QPointF& point) const {
    for (int i = 0; i < buttons.size(); ++i) {
        if (buttons[i].contains(point)) return i;
    }
    return -1;
}

} // namespace tovra::machines
