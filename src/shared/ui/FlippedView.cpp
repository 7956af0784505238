#include "FlippedView.h"

#include <QPainter>
#include <QTimer>

namespace tovra {

FlippedView::FlippedView(QWidget* parent) : QWidget(parent) {}

void FlippedView::layout() {
    m_layoutPending = false;
    if (onLayout) onLayout();
}

void FlippedView::setNeedsLayout() {
    if (m_layoutPending) return;
    m_layoutPending = true;
    QTimer::singleShot(0, this, [this] {
        if (m_layoutPending) layout();
    });
}

void FlippedView::setBackground(const std::optional<QColor>& color) {
    m_background = color;
    update();
}

void FlippedView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layout();
}

void FlippedView::paintEvent(QPaintEvent*) {
    if (!m_background) return;
    QPainter painter(this);
    // Source, not source-over: the fill replaces what lies below so the window's alpha is exactly ours.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), *m_background);
}

} // namespace tovra
