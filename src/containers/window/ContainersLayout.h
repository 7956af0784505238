#pragma once

#include "Tab.h"

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

// The containers window's geometry and which controls it shows, as plain values computed by pure
// functions; the controller measures its controls, asks here, and applies the answer to its widgets.
namespace tovra::ContainersLayout {

inline constexpr int rowHeight = 50;
inline constexpr int headerHeight = 26;
inline constexpr int rowSpacing = 4;
inline constexpr int minContentWidth = 420;
inline constexpr int maxContentWidth = 1100;
inline constexpr int maxPullFieldWidth = 360;
inline constexpr int maxFilterFieldWidth = 360;

// Docker Desktop for Linux lives here; the start button is offered only when it does.
inline constexpr auto dockerDesktopPath = "/opt/docker-desktop";

enum class RowKind { header, row };

// What the layout needs to know: the root view's size, the titlebar inset, the natural sizes of the
// controls, which of them are shown, the rows in order and the scroll view's content width.
struct Input {
    int width = 0;
    int height = 0;
    int titlebarInset = 0;
    QSize heading, tabs, stoppedToggle, pullButton, pruneButton, startDockerButton, refreshButton;
    bool stoppedToggleVisible = false;
    bool pullRowVisible = false; // the pull field, the pull button and the prune button
    // The Volumes and Networks tabs' line: the refresh button and the prune button, at the right.
    bool resourceRowVisible = false;
    bool startDockerVisible = false;
    // The filter field, on a line of its own just above the rows.
    bool filterVisible = false;
    // The height of all rows together, spacing included (rowTops().last()).
    int rowsHeight = 0;
    // The scroll view's viewport width (it narrows when the scroller shows); negative counts as 0.
    int viewportWidth = 0;
};

// Frames in the document's (top-down) coordinates; the scroll view's in the root view's.
struct Frames {
    int contentWidth = 0;
    int contentX = 0;
    QRect scroll;
    QRect heading, tabs, summary, stoppedToggle, pullField, pullButton, pruneButton, startDockerButton;
    QRect refreshButton;
    QRect filterField;
    // Where the rows' list goes: the content column from the first row's top, rowsHeight high.
    QRect rows;
    QRect empty;
    QRect doc;

    bool operator==(const Frames&) const = default;
};

// The column is the width less 40, kept between 420 and 1100 and centred (so a narrow window
// starts it left of the edge). Hidden controls take no room; their frames are left empty.
Frames compute(const Input& input);

// The top of each row inside the rows' area, and after the last one the area's height: each row is
// 26 (header) or 50 high and followed by 4 points of spacing.
QList<int> rowTops(const QList<RowKind>& rows);
inline int rowHeightOf(RowKind kind) {
    return kind == RowKind::header ? headerHeight : rowHeight;
}

// Which controls show in a state, and the empty-state text.
struct Chrome {
    bool stoppedToggleVisible = false;
    bool pullRowVisible = false;
    bool resourceRowVisible = false;
    bool startDockerVisible = false;
    bool filterVisible = false;
    bool tabsEnabled = false;
    bool emptyVisible = false;

    bool operator==(const Chrome&) const = default;
};

// `hasRows`: whether any row (header or not) is shown.
Chrome chrome(bool connected, Tab tab, bool dockerDesktopInstalled, bool hasRows);

} // namespace tovra::ContainersLayout
