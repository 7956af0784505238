/*
 * Covers the union of the row frames and shifts each row by that area's corner, because a child's
 * geometry is relative to its parent.
 */
#include "RowHost.h"

namespace tovra::machines {

RowHost::RowHost(QWidget* parent) : QWidget(parent) {
    hide();
}

void RowHost::place(const QList<QWidget*>& rows, const QList<QRect>& frames) {
    QRect area;
    for (const QRect& frame : frames)
        area = area.united(frame);
    setGeometry(area);
    const QPoint origin = area.topLeft();
    for (qsizetype i = 0; i < rows.size() && i < frames.size(); ++i)
        rows[i]->setGeometry(frames[i].translated(-origin));
}

} // namespace tovra::machines
