#include "PaintedRow.h"

#include "Symbols.h"

#include <QEvent>
#include <QHash>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace tovra {

namespace {

// Stroking a symbol's outline costs more than painting the rest of a row; every row shows the same
// few symbols in a few tints, so each is drawn once into a pixmap and copied from then on.
const QPixmap& symbolPixmap(const QString& symbol, const QColor& tint, qreal devicePixelRatio) {
    static QHash<QString, QPixmap> cache;
    const QString key =
        symbol + u'|' + QString::number(tint.rgba(), 16) + u'|' + QString::number(devicePixelRatio);
    auto found = cache.find(key);
    if (found == cache.end()) found = cache.insert(key, Symbols::pixmap(symbol, 15, tint, devicePixelRatio));
    return *found;
}

} // namespace

void PaintedRow::setSelected(bool selected) {
    m_selected = selected;
    applyColors();
}

void PaintedRow::setHovering(bool hovering) {
    m_hovering = hovering;
    applyColors();
}

void PaintedRow::paintFrame(QPainter& painter, const QColor& background, const QColor& border) const {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (background.alpha() > 0) painter.fillPath(outline, background);
    painter.setPen(QPen(border, 1));
    painter.drawPath(outline);
}

void PaintedRow::paintDot(QPainter& painter, const QRectF& dot, const QColor& fill) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(dot, 4, 4);
    painter.setBrush(Qt::NoBrush);
}

void PaintedRow::paintSymbol(QPainter& painter, const QRectF& button, const QString& symbol,
                             const QColor& tint) const {
    painter.drawPixmap(button.center() - QPointF(7.5, 7.5), symbolPixmap(symbol, tint, devicePixelRatioF()));
}

bool PaintedRow::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

void PaintedRow::enterEvent(QEnterEvent*) {
    setHovering(true);
}

void PaintedRow::leaveEvent(QEvent*) {
    setHovering(false);
}

void PaintedRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    m_pressedButton = buttonAt(event->position());
    if (m_pressedButton >= 0) return;
    // Copied: selecting may lead to this row being rebuilt away.
    if (const std::function<void()> select = onSelect) select();
}

void PaintedRow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    // The second click of a double click on a button is one more click of that button.
    m_pressedButton = buttonAt(event->position());
    if (m_pressedButton >= 0) return;
    activate();
}

void PaintedRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const int pressed = std::exchange(m_pressedButton, -1);
    if (pressed >= 0 && buttonAt(event->position()) == pressed) clickButton(pressed);
}

} // namespace tovra
