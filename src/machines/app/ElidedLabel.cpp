/*
 * Draws the label's text itself, shortened anew at each paint to the present width, so text()
 * still returns the whole string after a resize.
 */
#include "ElidedLabel.h"

#include <QPainter>

namespace tovra::machines {

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

} // namespace tovra::machines
