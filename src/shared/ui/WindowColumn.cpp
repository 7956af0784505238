#include "WindowColumn.h"

#include <algorithm>

namespace tovra::WindowColumn {

namespace {

// Floor division: a window narrower than the minimum column starts the column left of its edge, and
// odd spare widths must round the same way on both sides of zero.
int half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

Frames place(int windowWidth, int titlebarInset, int minWidth, int maxWidth, QSize heading) {
    Frames f;
    f.width = std::clamp(windowWidth - 40, minWidth, maxWidth);
    f.x = half(windowWidth - f.width);
    const int top = titlebarInset + 22;
    f.heading = QRect(QPoint(f.x, top), heading);
    f.summary = QRect(f.x, top + heading.height() + 2, f.width, 18);
    return f;
}

} // namespace tovra::WindowColumn
