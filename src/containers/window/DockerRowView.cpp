/*
 * Paints one row of the list: frame, dot, name, detail line, columns and buttons, with room for a
 * subclass's extras. Content is set first, then applyColors() turns the state and palette into
 * stored colours, and paintEvent() draws from those alone. Painting and tooltips share geometry(),
 * which is computed on demand and kept, and each text's shortened form is kept as well, so a plain
 * repaint measures nothing anew.
 */
#include "DockerRowView.h"

#include "shared/core/Config.h"
#include "shared/ui/WindowFonts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace tovra {

namespace {

// Shared by every row: building fonts and measuring them per row would cost more than the row.
struct RowFonts {
    QFont name = WindowFonts::system(13.5, QFont::DemiBold);
    QFont detail = WindowFonts::monospaced(11);
    QFont column = WindowFonts::monospaced(11.5);
    QFontMetricsF nameMetrics{name}, detailMetrics{detail}, columnMetrics{column};
    RowGeometry::TextHeights heights{std::ceil(QFontMetricsF(name).height()),
                                     std::ceil(QFontMetricsF(detail).height()),
                                     std::ceil(QFontMetricsF(column).height())};
};

// Built at the first call and not at program start, because Qt's fonts need the application object
// to exist.
const RowFonts& fonts() {
    static const RowFonts shared;
    return shared;
}

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

DockerRowView::DockerRowView(QWidget* parent) : PaintedRow(parent) {}

QColor DockerRowView::dotColor() const {
    return Config::shared().palette.overlay;
}

// The colours are stored, not looked up while painting, so this has to run again after a change of
// palette, selection, hover or a button's enabled state. Selection wins over hover.
void DockerRowView::applyColors() {
    const Palette& p = Config::shared().palette;
    if (isSelected()) {
        m_background = withAlpha(p.mauve, 0.18);
    } else if (hovering()) {
        m_background = withAlpha(p.surface0, 0.6);
    } else {
        m_background = Qt::transparent;
    }
    m_border = isSelected() ? withAlpha(p.mauve, 0.6) : p.surface0;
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

// An unchanged text costs no repaint, and a changed one repaints just its own column, rounded
// outwards to whole pixels.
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
    // Nothing of this row may be touched after this call, as the row may no longer exist.
    action();
}

// Recomputed only when the size or the number of buttons differs from the last time. What
// columnShares() and adjustGeometry() contribute is kept just as long, so a change in them alone
// does not show.
const RowGeometry& DockerRowView::geometry() const {
    if (m_geometrySize != size() || m_geometryButtons != m_buttons.size()) {
        m_geometry = RowGeometry::compute(size(), int(m_buttons.size()), columnShares(), fonts().heights);
        adjustGeometry(m_geometry);
        m_geometrySize = size();
        m_geometryButtons = m_buttons.size();
    }
    return m_geometry;
}

// The first match wins, so a button's tooltip comes before that of any text it overlaps.
QString DockerRowView::toolTipAt(const QPointF& point) const {
    const RowGeometry& g = geometry();
    const int b = g.buttonAt(point);
    if (b >= 0) return m_buttons[b].toolTip;
    if (g.detail.contains(point)) return m_detail.toolTip;
    if (g.name.contains(point)) return m_name.toolTip;
    if (g.sparkline.contains(point)) return sparklineToolTip();
    for (std::size_t i = 0; i < g.columns.size(); ++i) {
        if (g.columns[i].contains(point)) return m_columns[i].toolTip;
    }
    return {};
}

void DockerRowView::addButton(const QString& symbol, const QString& toolTip, std::function<void()> action) {
    // A new button is enabled but has no tint of its own yet; applyColors() supplies it, so it
    // belongs after the last button added.
    m_buttons.append({symbol, toolTip, true, {}, std::move(action)});
}

// Resetting the labels drops their colours along with their texts, so applyColors() is needed once
// the row is filled again.
void DockerRowView::clearContent() {
    m_buttons.clear();
    m_name = {};
    m_detail = {};
    m_columns = {};
    forgetPress();
    update();
}

void DockerRowView::paintEvent(QPaintEvent*) {
    const RowGeometry& g = geometry();
    const RowFonts& f = fonts();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    paintFrame(painter, m_background, m_border);
    paintDot(painter, g.dot, m_dotFill);

    // Each text has its own slot for the shortened form: 0 for the name, 1 for the detail, and the
    // columns from 2 on.
    drawLabel(painter, f.name, f.nameMetrics, g.name, m_name, m_elided[0]);
    drawLabel(painter, f.detail, f.detailMetrics, g.detail, m_detail, m_elided[1]);
    for (std::size_t i = 0; i < g.columns.size(); ++i)
        drawLabel(painter, f.column, f.columnMetrics, g.columns[i], m_columns[i], m_elided[2 + i]);

    // Bounded by both lists, so a button without a frame is left out.
    for (int i = 0; i < m_buttons.size() && i < g.buttons.size(); ++i)
        paintSymbol(painter, g.buttons[i], m_buttons[i].symbol, m_buttons[i].tint);
    paintExtras(painter, g);
}

void DockerRowView::drawLabel(QPainter& painter, const QFont& font, const QFontMetricsF& metrics, const QRectF& frame,
                              const Label& label, Elided& elided) const {
    if (label.text.isEmpty() || frame.width() <= 0) return;
    // Cutting a text to its width lays it out; a repaint at the same width reuses the cut.
    if (elided.source != label.text || elided.width != frame.width()) {
        elided.source = label.text;
        elided.width = frame.width();
        elided.shown = metrics.elidedText(label.text, Qt::ElideRight, frame.width());
    }
    painter.setFont(font);
    painter.setPen(label.color);
    painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elided.shown);
}

// The stored geometry needs no reset here: geometry() sees the new size at the next paint.
void DockerRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

} // namespace tovra
