/*
 * Fills one list row with a container's texts, buttons and sparkline, and hands clicks on as
 * actions. setContainer() starts from a cleared row, adds the buttons in a fixed order that later
 * code addresses by index, and ends with updateStats() and applyColors(). Live data comes in
 * separately: setStats() followed by updateStats() for the third column, setHistory() for the
 * sparkline. The line's points are not stored but worked out from m_history when asked for. The
 * container's state string decides which buttons work and whether figures and lines appear.
 */
#include "ContainerRowView.h"

#include "containers/engine/DockerImage.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Config.h"
#include "shared/ui/Sparkline.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

namespace tovra {

using engine::DockerContainer;

namespace {

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

ContainerRowView::ContainerRowView(const DockerContainer& container, QWidget* parent) : DockerRowView(parent) {
    setContainer(container);
}

void ContainerRowView::setContainer(const DockerContainer& container) {
    clearContent();
    m_container = container;
    // Rows are reused, so the figures and samples of the previous container must go here;
    // otherwise they would appear under the new name until the next poll.
    m_stats.reset();
    m_history.clear();
    const QString& state = m_container.state;
    const bool running = state == u"running";
    const bool paused = state == u"paused";

    const QString displayName = m_container.name();
    const std::optional<QString> service = m_container.composeService();
    // With service "web" and name "shop-web-1" the row reads "web  (shop-web-1)"; without a
    // compose service it is the name alone.
    editName().text = service ? *service + u"  ("_qs + displayName + u')' : displayName;

    const QString& image = m_container.image;
    editDetail().text = image.startsWith(u"sha256:") ? engine::DockerImage::shortID(image) : image;
    editDetail().toolTip = image;

    editColumn(0).text = m_container.status;
    editColumn(1).text = m_container.portsText();
    editColumn(1).toolTip = portsToolTip(m_container);

    // The row owns its button actions, so `this` cannot outlive them.
    const auto sender = [this](ContainerAction action) { return [this, action] { send(action); }; };
    // Start, stop and resume all send the same startStop action; the state picks only the icon and
    // the tooltip.
    addButton(running ? u"stop.fill"_qs : u"play.fill"_qs,
              paused ? u"Resume"_qs : (running ? u"Stop"_qs : u"Start"_qs),
              sender(ContainerAction::startStop));
    addButton(u"arrow.clockwise"_qs, u"Restart"_qs, sender(ContainerAction::restart));
    addButton(u"terminal"_qs, u"Shell in a kitty window (docker exec)"_qs, sender(ContainerAction::shell));
    addButton(u"doc.text"_qs, u"Follow live logs in a kitty window"_qs, sender(ContainerAction::logs));
    addButton(u"clock.arrow.circlepath"_qs,
              u"Log history (also for stopped containers) in a pager \u2014 q quits"_qs,
              sender(ContainerAction::history));
    addButton(u"safari"_qs, u"Open the first published port in your browser"_qs,
              sender(ContainerAction::open));
    addButton(u"trash"_qs, u"Remove"_qs, sender(ContainerAction::remove));
    // The indexes follow the addButton() calls above: 1 restart, 2 shell, 3 logs, 5 open, 6
    // remove. A button inserted earlier shifts them, and applyColors() relies on 6 as well.
    editButton(1).enabled = running;
    editButton(2).enabled = running;
    editButton(3).enabled = running || paused;
    editButton(5).enabled = running && !m_container.publishedPorts().isEmpty();
    editButton(6).enabled = !running && !paused;

    // Both calls read what was set above: updateStats() the state and the emptied figures,
    // applyColors() the enabled flag of the remove button. So they come last.
    updateStats();
    applyColors();
}

QString ContainerRowView::portsToolTip(const DockerContainer& container) {
    QStringList lines;
    lines.reserve(container.ports.size());
    for (const DockerContainer::Port& port : container.ports) {
        lines.append(port.ip.value_or(QString()) + u' ' +
                     (port.publicPort ? QString::number(*port.publicPort) : u"-"_qs) + u'\u2192' +
                     QString::number(port.privatePort) + u'/' + port.type);
    }
    return lines.join(u'\n');
}

void ContainerRowView::updateStats() {
    const bool running = m_container.state == u"running";
    Label& figures = editColumn(2);
    // The state counts as well as the figures: m_stats may still hold values after a stop, and
    // those must not pass for live ones. A running container without figures gets an ellipsis, any
    // other an empty column.
    if (!m_stats || !running) {
        figures.toolTip.clear();
        setColumnText(2, running ? u"\u2026"_qs : QString());
        return;
    }
    const QString memory = ByteCountFormatter::string(m_stats->memoryBytes);
    // A first sample has memory but no CPU figure yet: show the memory, and no made-up percentage.
    const QString cpu = m_stats->cpuKnown ? QString::asprintf("%.0f%%", m_stats->cpuPercent) : u"\u2026"_qs;
    // The tooltip is more exact than the column: 12.34 percent reads "12%" in the row and "CPU
    // 12.3%" here.
    QString toolTip =
        (m_stats->cpuKnown ? QString::asprintf("CPU %.1f%%", m_stats->cpuPercent) : u"CPU \u2026"_qs) +
        u" \u00B7 memory "_qs + memory;
    if (m_stats->memoryLimit >= 1) toolTip += u" of "_qs + ByteCountFormatter::string(m_stats->memoryLimit);
    toolTip += u"\nMemory in use less the page cache (inactive_file on cgroup v2, total_inactive_file on v1), as docker stats counts it"_qs;
    figures.toolTip = toolTip;
    setColumnText(2, cpu + u"  "_qs + memory);
}

namespace {

QList<Sparkline::Sample> cpuSamples(const QList<engine::StatsPoint>& history) {
    QList<Sparkline::Sample> samples;
    // Samples without a CPU figure are skipped, not drawn as zero, so this line can have fewer
    // points than the memory line.
    for (const engine::StatsPoint& point : history)
        if (point.cpuKnown) samples.append({point.timeMs, point.cpuPercent});
    return samples;
}

QList<Sparkline::Sample> memorySamples(const QList<engine::StatsPoint>& history) {
    QList<Sparkline::Sample> samples;
    for (const engine::StatsPoint& point : history) samples.append({point.timeMs, double(point.memoryBytes)});
    return samples;
}

// A quiet container's line stays near the bottom instead of filling the frame with noise.
constexpr double cpuFloor = 5.0;
// In the unit of the samples, as the CPU floor is in percent: 1024 × 1024 = 1,048,576 bytes, or 1
// MiB.
constexpr double memoryFloor = 1024.0 * 1024.0;

} // namespace

void ContainerRowView::setHistory(const QList<engine::StatsPoint>& history, qint64 nowMs) {
    // Both must match to skip the repaint: the same samples at a later nowMs still move along the
    // time window.
    if (history == m_history && nowMs == m_historyNow) return;
    m_history = history;
    m_historyNow = nowMs;
    // Repaints only the sparkline's part of the row, rounded outwards and widened by 2 pixels to
    // take in line width that reaches past the frame.
    update(geometry().sparkline.toAlignedRect().adjusted(-2, -2, 2, 2));
}

QList<QPointF> ContainerRowView::cpuPoints() const {
    if (m_container.state != u"running") return {};
    const QList<Sparkline::Sample> samples = cpuSamples(m_history);
    return Sparkline::points(samples, geometry().sparkline, m_historyNow, engine::StatsRing::windowMs,
                             Sparkline::topFor(samples, cpuFloor));
}

QList<QPointF> ContainerRowView::memoryPoints() const {
    if (m_container.state != u"running") return {};
    const QList<Sparkline::Sample> samples = memorySamples(m_history);
    return Sparkline::points(samples, geometry().sparkline, m_historyNow, engine::StatsRing::windowMs,
                             Sparkline::topFor(samples, memoryFloor));
}

QString ContainerRowView::sparklineToolTip() const {
    if (m_history.isEmpty() || m_container.state != u"running") return {};
    double cpuPeak = 0;
    qint64 memoryPeak = 0;
    for (const engine::StatsPoint& point : m_history) {
        if (point.cpuKnown) cpuPeak = std::max(cpuPeak, point.cpuPercent);
        memoryPeak = std::max(memoryPeak, point.memoryBytes);
    }
    return QString::asprintf("Last 15 minutes: CPU up to %.1f%%", cpuPeak) + u" (thick line) \u00B7 memory up to "_qs +
           ByteCountFormatter::string(memoryPeak) + u" (thin line), less the page cache"_qs;
}

void ContainerRowView::adjustGeometry(RowGeometry& geometry) const {
    geometry.carveSparkline(2, 84, 0.45, height(), 12);
}

void ContainerRowView::paintExtras(QPainter& painter, const RowGeometry& geometry) const {
    if (geometry.sparkline.isEmpty() || m_history.isEmpty()) return;
    const Palette& p = Config::shared().palette;
    // Memory goes first, so that the thicker CPU line lies on top where the two cross.
    Sparkline::paint(painter, memoryPoints(), geometry.sparkline, withAlpha(p.mauve, 0.7), 1.0);
    Sparkline::paint(painter, cpuPoints(), geometry.sparkline, p.green, 1.6, withAlpha(p.green, 0.15));
}

QColor ContainerRowView::dotColor() const {
    const Palette& p = Config::shared().palette;
    const QString& state = m_container.state;
    if (state == u"running") return p.green;
    if (state == u"paused" || state == u"restarting" || state == u"created") return p.yellow;
    if (state == u"dead") return p.red;
    // The exit code is read from the status phrase: "Exited (0) 2 hours ago" gives the overlay
    // colour, while "Exited (137) 2 hours ago" falls through to the faded red.
    if (m_container.status.startsWith(u"Exited (0)")) return p.overlay;
    return withAlpha(p.red, 0.7);
}

void ContainerRowView::activate() {
    if (m_container.state == u"running") send(ContainerAction::shell);
}

void ContainerRowView::applyColors() {
    // The base class goes first, so that it cannot overwrite the tint and name colour chosen
    // below.
    DockerRowView::applyColors();
    const Palette& p = Config::shared().palette;
    // The size check keeps index 6 valid while the row has fewer than seven buttons; a disabled
    // remove button gets no red tint.
    if (buttons().size() >= 7 && buttons()[6].enabled) editButton(6).tint = withAlpha(p.red, 0.85);
    if (m_container.state != u"running" && m_container.state != u"paused") editName().color = p.subtext;
}

void ContainerRowView::send(ContainerAction action) {
    if (!onAction) return;
    // Copied: the controller may rebuild the rows, and with them this one, while it handles the action.
    const std::function<void(ContainerAction)> handler = onAction;
    handler(action);
}

void ContainerRowView::mousePressEvent(QMouseEvent* event) {
    DockerRowView::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && geometry().name.contains(event->position())) openDetails();
}

void ContainerRowView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu is about this row's container: it becomes the selected one, as a click would make it.
    if (onSelect) onSelect();
    // popup() below returns at once, so the menu must live on the heap; it deletes itself on
    // closing, or goes with the row as its child.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ContainerRowView> self(this);
    // On the actions themselves rather than an answer of exec(), which names only an item chosen with
    // the pointer or keys inside the menu.
    QAction* details = menu->addAction(QStringLiteral("Details"));
    details->setObjectName(QStringLiteral("details"));
    connect(details, &QAction::triggered, this, [self] {
        if (self) self->openDetails();
    });
    QAction* log = menu->addAction(QStringLiteral("Show Log"));
    log->setObjectName(QStringLiteral("showLog"));
    log->setToolTip(QStringLiteral("The log in a window: search, pause, load earlier lines, save"));
    connect(log, &QAction::triggered, this, [this] {
        // After the menu has closed: opening a window from inside its event would stack it under.
        QTimer::singleShot(0, this, [this] { send(ContainerAction::showLog); });
    });
    menu->popup(event->globalPos());
}

void ContainerRowView::openDetails() {
    // Copied: opening the pane narrows the list, which may show another container in this row.
    if (const std::function<void()> details = onDetails) details();
}

} // namespace tovra
