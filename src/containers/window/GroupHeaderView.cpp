/*
 * Draws a project header from its title, progress text and summed figures, and turns clicks into
 * calls to the owner's handlers. Setters return early on an equal value; otherwise they store it
 * and ask for a repaint, directly or through applyColors(). No frame is stored: painting, hit
 * testing and tooltips work the same rectangles out again from the current size. Whether there is
 * a project and whether progress is shown together decide which buttons act and how they are
 * tinted.
 */
#include "GroupHeaderView.h"

#include "RowGeometry.h"
#include "shared/core/Config.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/ui/Sparkline.h"
#include "shared/ui/WindowFonts.h"

#include <QFontMetricsF>
#include <QPainter>

namespace tovra {

namespace {

// Measuring and drawing must share this font, or labelFrame() would not fit the painted text. It
// is made on the first call and then reused.
const QFont& titleFont() {
    static const QFont font = WindowFonts::system(11.5, QFont::DemiBold);
    return font;
}

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

GroupHeaderView::GroupHeaderView(const QString& title, QWidget* parent) : PaintedRow(parent), m_title(title) {
    applyColors();
}

// The order is a contract: index i here is also index i in buttonFrames(), buttonAt() and
// clickButton(). The list's size also sets how many frames are computed.
const QList<GroupHeaderView::Button>& GroupHeaderView::projectButtons() {
    static const QList<Button> buttons{
        {ProjectAction::start, QStringLiteral("play.fill"), QStringLiteral("Start")},
        {ProjectAction::stop, QStringLiteral("stop.fill"), QStringLiteral("Stop")},
        {ProjectAction::restart, QStringLiteral("arrow.clockwise"), QStringLiteral("Restart")},
        {ProjectAction::remove, QStringLiteral("trash"), QStringLiteral("Remove")},
    };
    return buttons;
}

void GroupHeaderView::setTitle(const QString& title) {
    if (title == m_title) return;
    m_title = title;
    update();
}

// The tints depend on whether there is a project, so applyColors() has to run here; it requests
// the repaint too.
void GroupHeaderView::setProject(const std::optional<QString>& project) {
    if (project == m_project) return;
    m_project = project;
    forgetPress();
    applyColors();
}

void GroupHeaderView::setProgress(const std::optional<QString>& progress) {
    if (progress == m_progress) return;
    m_progress = progress;
    applyColors();
}

QString GroupHeaderView::shownText() const {
    return m_progress ? m_title + u"  \u00B7  "_qs + *m_progress : m_title;
}

// The width is that of the uncut text and may pass the header's edge; paintEvent() shortens it.
// With a height of 26 and a text height of 14, the top is 26 - 14 - 3 = 9.
QRectF GroupHeaderView::labelFrame() const {
    const QFontMetricsF metrics(titleFont());
    const qreal h = std::ceil(metrics.height());
    return QRectF(4, height() - h - 3, std::ceil(metrics.horizontalAdvance(shownText())), h);
}

QList<QRectF> GroupHeaderView::buttonFrames() const {
    if (!m_project) return {};
    // Where a row's last buttons are, so the project's sit in the same column as its containers'; the
    // logs button takes the place before them.
    QList<QRectF> frames =
        RowGeometry::compute(size(), int(projectButtons().size()) + 1, {0.4, 0.35, 0.25}, {}).buttons;
    // Five frames were computed for four actions. Dropping the first, which is the logs button's,
    // makes frame 0 line up with Start.
    frames.removeFirst();
    return frames;
}

QRectF GroupHeaderView::logsButtonFrame() const {
    if (!m_project) return {};
    return RowGeometry::compute(size(), int(projectButtons().size()) + 1, {0.4, 0.35, 0.25}, {}).buttons.first();
}

void GroupHeaderView::setFigures(const QList<engine::StatsPoint>& sum, qint64 nowMs) {
    // The time is compared as well, because the same points drawn up to a later moment land
    // elsewhere in the sparkline.
    if (sum == m_figures && nowMs == m_figuresNow) return;
    m_figures = sum;
    m_figuresNow = nowMs;
    update();
}

// Takes the last point as the newest. A CPU share of 12.4 reads "12%"; an unknown one shows an
// ellipsis while the memory is still given.
QString GroupHeaderView::figuresText() const {
    if (m_figures.isEmpty()) return {};
    const engine::StatsPoint& latest = m_figures.last();
    return (latest.cpuKnown ? QString::asprintf("%.0f%%", latest.cpuPercent) : u"\u2026"_qs) + u"  "_qs +
           ByteCountFormatter::string(latest.memoryBytes);
}

QRectF GroupHeaderView::figuresFrame() const {
    // The container rows' figures column (seven buttons, their shares), so the sum sits above them.
    const QRectF column =
        RowGeometry::compute(QSizeF(width(), height()), 7, {0.34, 0.33, 0.33}, {0, 0, qreal(height())}).columns[2];
    return QRectF(column.left(), 0, column.width(), height());
}

QRectF GroupHeaderView::sparklineFrame() const {
    RowGeometry geometry;
    geometry.columns[2] = figuresFrame();
    geometry.carveSparkline(2, 84, 0.45, height(), 5);
    return geometry.sparkline;
}

QList<QPointF> GroupHeaderView::cpuPoints() const {
    QList<Sparkline::Sample> samples;
    // Points without a known CPU share are left out rather than drawn as zero.
    for (const engine::StatsPoint& point : m_figures)
        if (point.cpuKnown) samples.append({point.timeMs, point.cpuPercent});
    return Sparkline::points(samples, sparklineFrame(), m_figuresNow, engine::StatsRing::windowMs,
                             Sparkline::topFor(samples, 5.0));
}

// Disabled buttons are reported too, so their tooltips still show during an action; clickButton()
// is what refuses them.
int GroupHeaderView::buttonAt(const QPointF& point) const {
    if (m_project && logsButtonFrame().contains(point)) return logsButton;
    const QList<QRectF> frames = buttonFrames();
    for (int i = 0; i < frames.size(); ++i)
        if (frames[i].contains(point)) return i;
    return -1;
}

void GroupHeaderView::clickButton(int i) {
    // Handled before the check below, which would reject index 100 as out of range and would also
    // block the logs while an action is in progress.
    if (i == logsButton) {
        if (m_project && onLogs) {
            const std::function<void()> handler = onLogs;
            handler();
        }
        return;
    }
    if (!buttonsEnabled() || i < 0 || i >= projectButtons().size() || !onAction) return;
    // Copied: the action may lead to this header being rebuilt away.
    const std::function<void(ProjectAction)> handler = onAction;
    handler(projectButtons()[i].action);
}

QString GroupHeaderView::toolTipAt(const QPointF& point) const {
    const int i = buttonAt(point);
    // Must come before the next test, since 100 is also >= 0 and would index past the four
    // buttons.
    if (i == logsButton) return u"Logs of the project's containers, merged in time order"_qs;
    if (i >= 0) return projectButtons()[i].toolTip;
    if (!m_figures.isEmpty() && figuresFrame().contains(point))
        return u"The project's running containers together: CPU, and memory less the page cache; the line is "
               u"CPU over the last 15 minutes"_qs;
    return {};
}

void GroupHeaderView::applyColors() {
    const Palette& p = Config::shared().palette;
    m_labelColor = p.overlay;
    m_lineColor = p.green;
    // Depends on the project alone, so the logs button keeps its normal tint while progress greys
    // the others.
    m_logsTint = m_project ? p.subtext : p.surface1;
    m_buttonTint = buttonsEnabled() ? p.subtext : p.surface1;
    m_removeTint = buttonsEnabled() ? withAlpha(p.red, 0.85) : p.surface1;
    update();
}

void GroupHeaderView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(titleFont());
    painter.setPen(m_labelColor);
    const QList<QRectF> buttons = buttonFrames();
    QRectF frame = labelFrame();
    // The right limit for the title. With the logs button starting at 300 it is 292; if the
    // figures' text starts at 200, it drops to 192 below.
    qreal reach = buttons.isEmpty() ? qreal(width()) : logsButtonFrame().left() - 8;
    if (!m_figures.isEmpty()) {
        const QRectF line = sparklineFrame();
        QRectF text = figuresFrame();
        // The figures stop 8 short of the sparkline, or use the whole column when that frame is
        // empty.
        text.setRight(line.isEmpty() ? text.right() : line.left() - 8);
        text.setTop(frame.top());
        text.setHeight(frame.height());
        reach = std::min(reach, text.left() - 8);
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetricsF(titleFont()).elidedText(figuresText(), Qt::ElideRight, text.width()));
        QColor fill = m_lineColor;
        fill.setAlphaF(0.15f);
        Sparkline::paint(painter, cpuPoints(), line, m_lineColor, 1.4, fill);
    }
    // Only ever shortens the frame: a title that fits keeps its natural width, a longer one is
    // elided at the limit.
    frame.setRight(std::min(frame.right(), reach));
    const QString text = QFontMetricsF(titleFont()).elidedText(shownText(), Qt::ElideRight, frame.width());
    painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    if (m_project) paintSymbol(painter, logsButtonFrame(), u"doc.text"_qs, m_logsTint);
    for (int i = 0; i < buttons.size(); ++i) {
        const bool remove = projectButtons()[i].action == ProjectAction::remove;
        paintSymbol(painter, buttons[i], projectButtons()[i].symbol, remove ? m_removeTint : m_buttonTint);
    }
}

} // namespace tovra
