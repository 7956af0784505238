#include "GroupHeaderView.h"

#include "shared/core/Config.h"
#include "shared/ui/WindowFonts.h"

#include <QFontMetricsF>
#include <QPainter>

namespace tovra {

namespace {

const QFont& titleFont() {
    static const QFont font = WindowFonts::system(11.5, QFont::DemiBold);
    return font;
}

} // namespace

GroupHeaderView::GroupHeaderView(const QString& title, QWidget* parent) : QWidget(parent), m_title(title) {
    applyColors();
}

void GroupHeaderView::setTitle(const QString& title) {
    if (title == m_title) return;
    m_title = title;
    update();
}

QRectF GroupHeaderView::labelFrame() const {
    const QFontMetricsF metrics(titleFont());
    const qreal h = std::ceil(metrics.height());
    return QRectF(4, height() - h - 3, std::ceil(metrics.horizontalAdvance(m_title)), h);
}

void GroupHeaderView::applyColors() {
    m_labelColor = Config::shared().palette.overlay;
    update();
}

void GroupHeaderView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(titleFont());
    painter.setPen(m_labelColor);
    QRectF frame = labelFrame();
    frame.setRight(std::min(frame.right(), qreal(width())));
    const QString text = QFontMetricsF(titleFont()).elidedText(m_title, Qt::ElideRight, frame.width());
    painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

} // namespace tovra
