/*
 * Lays a row out from left to right: the dot, the name above the detail, the state, the address,
 * and a strip of buttons held to the right edge. The columns get their shares first; a state text
 * too wide for its own then borrows from its neighbours.
 */
#include "VMRowGeometry.h"

#include <algorithm>
#include <cmath>

namespace tovra::machines {

VMRowGeometry VMRowGeometry::compute(const QSizeF& size, int buttonCount, const TextHeights& heights,
                                     const TextWidths& widths) {
    const qreal w = size.width();
    const qreal h = size.height();
    VMRowGeometry g;
    g.dot = QRectF(14, (h - 8) / 2, 8, 8);

    // Four buttons take 30 × 4 + 6 = 126, so a row 800 wide leaves 800 - 32 - 126 - 12 = 630,
    // split into 315, 126 and 189.
    const qreal strip = 30.0 * buttonCount + 6;
    const qreal available = w - 32 - strip - 12;
    qreal nameColumn = std::max(available * 0.5, 180.0);
    qreal stateColumn = std::max(available * 0.2, 90.0);
    qreal rest = available - nameColumn - stateColumn;

    // Each column ends in a 10-point gap.
    qreal wanted = std::ceil(widths.state) + 10 - stateColumn;
    // Never takes a column below keep, and takes nothing from one already below it, such as a
    // negative rest in a narrow row. In the 800-wide row a state text of 156 wants 40 more: beside
    // an address of 160, rest gives 189 - 170 = 19 and the name column the other 21.
    const auto take = [&](qreal& from, qreal keep) {
        const qreal amount = std::clamp(std::min(wanted, from - keep), 0.0, wanted);
        from -= amount;
        stateColumn += amount;
        wanted -= amount;
    };
    if (wanted > 0) {
        take(rest, std::ceil(widths.address) + 10);
        take(nameColumn, 180.0);
        take(rest, 0.0);
    }

    g.name = QRectF(32, 8, nameColumn - 10, heights.name);
    g.detail = QRectF(32, h - heights.detail - 8, nameColumn - 10, heights.detail);
    g.state = QRectF(32 + nameColumn, (h - heights.state) / 2, stateColumn - 10, heights.state);
    g.address = QRectF(32 + nameColumn + stateColumn, (h - heights.address) / 2, std::max(rest - 10, 0.0),
                       heights.address);
    for (int i = 0; i < buttonCount; ++i)
        g.buttons.append(QRectF(w - strip + 30.0 * i, (h - 26) / 2, 26, 26));
    return g;
}

VMRowGeometry VMRowGeometry::compute(const QSizeF& size, int buttonCount, const TextHeights& heights) {
    return compute(size, buttonCount, heights, TextWidths{});
}

int VMRowGeometry::buttonAt(const QPointF& point) const {
    for (int i = 0; i < buttons.size(); ++i) {
        if (buttons[i].contains(point)) return i;
    }
    return -1;
}

} // namespace tovra::machines
