/*
 * Works out the containers window's frames and visible controls from plain values, touching no
 * widget. compute() walks down the content column with a running y: each control line that shows
 * pushes it on, and the rows, the empty-state text and the document's height follow from where it
 * ends. chrome() derives the visibility flags from the connection, the tab and the rows.
 */
#include "ContainersLayout.h"

#include "shared/ui/WindowColumn.h"

#include <algorithm>

namespace tovra::ContainersLayout {

Frames compute(const Input& in) {
    Frames f;
    f.scroll = QRect(0, 0, in.width, in.height);
    const WindowColumn::Frames column =
        WindowColumn::place(in.width, in.titlebarInset, minContentWidth, maxContentWidth, in.heading);
    const int c = column.width;
    const int x = column.x;
    f.contentWidth = c;
    f.contentX = x;

    f.heading = column.heading;
    f.tabs = QRect(QPoint(x + c - in.tabs.width(), in.titlebarInset + 25), in.tabs);
    f.summary = column.summary;
    int y = f.summary.top() + 30;

    if (in.stoppedToggleVisible) {
        f.stoppedToggle = QRect(QPoint(x, y), in.stoppedToggle);
        y += 30;
    }
    if (in.pullRowVisible) {
        f.pruneButton = QRect(QPoint(x + c - in.pruneButton.width(), y - 2), in.pruneButton);
        f.pullButton = QRect(QPoint(f.pruneButton.left() - 16 - in.pullButton.width(), y - 2), in.pullButton);
        // The room between the column's left edge and the pull button, less a gap of 8. With x 20,
        // a column of 420 and buttons 130 and 60 wide, prune starts at 310, pull at 234, and the
        // field gets 206. The clamp turns a negative reach into width 0.
        const int reach = f.pullButton.left() - 8 - x;
        f.pullField = QRect(x, y, std::clamp(reach, 0, maxPullFieldWidth), 24);
        y += 38;
    }
    // Both lines place the prune button, so the pull line wins if both flags are set.
    if (in.resourceRowVisible && !in.pullRowVisible) {
        f.pruneButton = QRect(QPoint(x + c - in.pruneButton.width(), y - 2), in.pruneButton);
        f.refreshButton = QRect(QPoint(f.pruneButton.left() - 16 - in.refreshButton.width(), y - 2), in.refreshButton);
        y += 38;
    }
    if (in.startDockerVisible) {
        f.startDockerButton = QRect(QPoint(x, y), in.startDockerButton);
        y += 36;
    }

    if (in.filterVisible) {
        f.filterField = QRect(x, y, std::min(c, maxFilterFieldWidth), 24);
        y += 34;
    }

    f.rows = QRect(x, y, c, in.rowsHeight);
    y += in.rowsHeight;

    f.empty = QRect(x, y + 6, c, 40);
    f.doc = WindowColumn::document(in.viewportWidth, y + 60);
    return f;
}

QList<int> rowTops(const QList<RowKind>& rows) {
    QList<int> tops;
    tops.reserve(rows.size() + 1);
    int y = 0;
    for (RowKind kind : rows) {
        tops.append(y);
        y += rowHeightOf(kind) + rowSpacing;
    }
    // One entry more than there are rows: a header and a row give 0, 30, 84, and an empty list
    // gives just 0, so last() always has a value.
    tops.append(y);
    return tops;
}

Chrome chrome(bool connected, Tab tab, bool dockerDesktopInstalled, bool hasRows) {
    return {
        .stoppedToggleVisible = connected && tab == Tab::containers,
        .pullRowVisible = connected && tab == Tab::images,
        .resourceRowVisible = connected && (tab == Tab::volumes || tab == Tab::networks),
        .startDockerVisible = !connected && dockerDesktopInstalled,
        .filterVisible = connected,
        .tabsEnabled = connected,
        .emptyVisible = !hasRows,
    };
}

} // namespace tovra::ContainersLayout
