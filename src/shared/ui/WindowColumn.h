#pragma once

#include <QRect>
#include <QSize>

// The top of both windows as plain values: a centred column of content with the heading at its top
// left and the one-line summary under it. The windows' layouts build the rest below.
namespace tovra::WindowColumn {

struct Frames {
    int x = 0;
    int width = 0;
    QRect heading;
    QRect summary;

    bool operator==(const Frames&) const = default;
};

// The column is the window's width less 40, kept between `minWidth` and `maxWidth` and centred, so a
// window narrower than the smallest column starts it left of its edge. The heading, at its natural
// size, sits 22 below the top (`titlebarInset`); the summary, 18 high and as wide as the column, 2
// below the heading.
Frames place(int windowWidth, int titlebarInset, int minWidth, int maxWidth, QSize heading);

// The scrolled document: as wide as the scroll view's viewport (negative counts as 0), `height` high.
inline QRect document(int viewportWidth, int height) {
    return QRect(0, 0, viewportWidth > 0 ? viewportWidth : 0, height);
}

} // namespace tovra::WindowColumn
