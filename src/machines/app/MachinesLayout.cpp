#include "MachinesLayout.h"

#include <algorithm>

namespace tovra::machines::MachinesLayout {

namespace {

// Floor division: a window narrower than the minimum column starts the column left of its edge, and
// odd spare widths must round the same way on both sides of zero.
int half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

Frames compute(const Input& in) {
    Frames f;
    f.scroll = QRect(0, 0, in.width, in.height);
    const int w = std::clamp(in.width - 40, minColumnWidth, maxColumnWidth);
    const int x = half(in.width - w);
    const int t = in.titlebarInset + 22;
    f.columnWidth = w;
    f.columnX = x;

    f.heading = QRect(QPoint(x, t), in.heading);
    f.newButton = QRect(QPoint(x + w - in.newButton.width(), t + 2), in.newButton);
    f.summary = QRect(x, t + in.heading.height() + 2, w, 18);
    int y = f.summary.top() + 32;

    if (in.formVisible) {
        f.form = QRect(x, y, w, formHeight);
        y += formAdvance;
    }
    f.rows.reserve(in.rowCount);
    for (int i = 0; i < in.rowCount; ++i) {
        f.rows.append(QRect(x, y, w, rowHeight));
        y += rowAdvance;
    }
    f.empty = QRect(x, y + 6, w, 54);
    f.doc = QRect(0, 0, std::max(in.viewportWidth, 0), y + 70);
    return f;
}

} // namespace tovra::machines::MachinesLayout
