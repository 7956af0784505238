/*
 * Stacks the window's parts from top to bottom in one pass: a running y starts below the summary,
 * moves past the form when it shows and then past each row, and where it ends decides the empty
 * state's frame and the document's size.
 */
#include "MachinesLayout.h"

#include "shared/ui/WindowColumn.h"

#include <algorithm>

namespace tovra::machines::MachinesLayout {

Frames compute(const Input& in) {
    Frames f;
    f.scroll = QRect(0, 0, in.width, in.height);
    const WindowColumn::Frames column =
        WindowColumn::place(in.width, in.titlebarInset, minColumnWidth, maxColumnWidth, in.heading);
    const int w = column.width;
    const int x = column.x;
    f.columnWidth = w;
    f.columnX = x;

    f.heading = column.heading;
    f.newButton = QRect(QPoint(x + w - in.newButton.width(), in.titlebarInset + 24), in.newButton);
    f.summary = column.summary;
    int y = f.summary.top() + 32;

    if (in.formVisible) {
        const int height = std::max(in.formHeight, formHeight);
        f.form = QRect(x, y, w, height);
        // The gap below the form stays 14 whatever its height: a form of 172 moves y by 186, one
        // of 200 by 214.
        y += height + formAdvance - formHeight;
    }
    f.rows.reserve(in.rowCount);
    for (int i = 0; i < in.rowCount; ++i) {
        f.rows.append(QRect(x, y, w, rowHeight));
        y += rowAdvance;
    }
    f.empty = QRect(x, y + 6, w, 54);
    f.doc = WindowColumn::document(in.viewportWidth, y + 70);
    return f;
}

} // namespace tovra::machines::MachinesLayout
