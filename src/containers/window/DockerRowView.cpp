#include "DockerRowView.h"

#include "WindowFonts.h"
#include "shared/core/Config.h"
#include "shared/ui/Symbols.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QToolTip>
#include <cmath>

namespace tovra {

namespace {

// Shared by every row: building fonts and measuring them per row would cost more than the row.
struct RowFonts {
    QFont name = WindowFonts::system(13.5, QFont::DemiBold);
    QFont detail = WindowFonts::monospaced(11);
    QFont column = WindowFonts::monospaced(11.5);
    RowGeometry::TextHeights heights{std::ceil(QFontMetricsF(name).height()),
                                     std::ceil(QFontMetricsF(detail).height()),
                                     std::ceil(QFontMetricsF(column).height())};
};

const RowFonts& fonts() {
    static const RowFonts shared;
    return shared;
}

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

void drawLabel(QPainter& painter, const QFont& font, const QRectF& frame, const DockerRowView::Label& label) {
    if (label.text.isEmpty() || frame.width() <= 0) return;
    painter.setFont(font);
    painter.setPen(label.color);
    const QString text = QFontMetricsF(font).elidedText(label.text, Qt::ElideRight, frame.width());
    painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

} // namespace

DockerRowView::DockerRowView(QWidget* parent) : QWidget(parent) {}

void DockerRowView::setSelected(bool selected) {
    m_selected = selected;
    applyColors();
}

void DockerRowView::setHovering(bool hovering) {
    m_hovering = hovering;
    applyColors();
}

QColor DockerRowView::dotColor() const {
    return Config::shared().palette.overlay;
}

void DockerRowView::applyColors() {
    const Palette& p = Config::shared().palette;
    if (m_selected) {
        m_background = withAlpha(p.mauve, 0.18);
    } else if (m_hovering) {
        m_background = withAlpha(p.surface0, 0.6);
    } else {
        m_background = Qt::transparent;
    }
    m_border = m_selected ? withAlpha(p.mauve, 0.6) : p.surface0;
    m_dotFill = dotColor();
    m_name.color = p.text;
    m_detail.color = p.overlay;
    m_columns[0].color = p.subtext;
    m_columns[1].color = p.mauve;
    m_columns[2].color = p.subtext;
    for (Button& b : m_buttons)
        b.tint = b.enabled ? p.subtext : p.surface1;
    update();
}

void DockerRowView::setColumnText(int i, const QString& text) {
    Label& label = m_columns.at(i);
    if (label.text == text) return;
    label.text = text;
    update(geometry().columns[i].toAlignedRect());
}

void DockerRowView::clickButton(int i) {
    if (i < 0 || i >= m_buttons.size() || !m_buttons[i].enabled || !m_buttons[i].action) return;
    // Copied: the action may lead to this row being rebuilt away.
    const std::function<void()> action = m_buttons[i].action;
    action();
}

const RowGeometry& DockerRowView::geometry() const {
    if (m_geometrySize != size() || m_geometryButtons != m_buttons.size()) {
        m_geometry = RowGeometry::compute(size(), int(m_buttons.size()), columnShares(), fonts().heights);
        m_geometrySize = size();
        m_geometryButtons = m_buttons.size();
    }
    return m_geometry;
}

QString DockerRowView::toolTipAt(const QPointF& point) const {
    const RowGeometry& g = geometry();
    const int b = g.buttonAt(point);
    if (b >= 0) return m_buttons[b].toolTip;
    if (g.detail.contains(point)) return m_detail.toolTip;
    if (g.name.contains(point)) return m_name.toolTip;
    for (std::size_t i = 0; i < g.columns.size(); ++i) {
        if (g.columns[i].contains(point)) return m_columns[i].toolTip;
    }
    return {};
}

void DockerRowView::addButton(const QString& symbol, const QString& toolTip, std::function<void()> action) {
    m_buttons.append({symbol, toolTip, true, {}, std::move(action)});
}

bool DockerRowView::event(QEvent* event) {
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

void DockerRowView::paintEvent(QPaintEvent*) {
    const RowGeometry& g = geometry();
    const RowFonts& f = fonts();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(frame, 8, 8);
    if (m_background.alpha() > 0) painter.fillPath(outline, m_background);
    painter.setPen(QPen(m_border, 1));
    painter.drawPath(outline);

    painter.setPen(Qt::NoPen);
    painter.setBrush(m_dotFill);
    painter.drawRoundedRect(g.dot, 4, 4);
    painter.setBrush(Qt::NoBrush);

    drawLabel(painter, f.name, g.name, m_name);
    drawLabel(painter, f.detail, g.detail, m_detail);
    for (std::size_t i = 0; i < g.columns.size(); ++i)
        drawLabel(painter, f.column, g.columns[i], m_columns[i]);

    // Symbols at about 13 points inside their 26-point buttons.
    for (int i = 0; i < m_buttons.size() && i < g.buttons.size(); ++i) {
        const QRectF symbol(g.buttons[i].center() - QPointF(7.5, 7.5), QSizeF(15, 15));
        Symbols::draw(painter, m_buttons[i].symbol, symbol, m_buttons[i].tint);
    }
}

void DockerRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

void DockerRowView::enterEvent(QEnterEvent*) {
    setHovering(true);
}

void DockerRowView::leaveEvent(QEvent*) {
    setHovering(false);
}

void DockerRowView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    m_pressedButton = geometry().buttonAt(event->position());
    if (m_pressedButton >= 0) return;
    if (onSelect) {
        const std::function<void()> select = onSelect;
        select();
    }
}

void DockerRowView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    // The second click of a double click on a button is one more click of that button.
    m_pressedButton = geometry().buttonAt(event->position());
    if (m_pressedButton >= 0) return;
    activate();
}

void DockerRowView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const int pressed = std::exchange(m_pressedButton, -1);
    // Like a push button: it fires only when released over the button it was pressed on.
    if (pressed >= 0 && geometry().buttonAt(event->position()) == pressed) clickButton(pressed);
}

} // namespace tovra
