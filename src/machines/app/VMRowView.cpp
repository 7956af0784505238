/*
 * Shows one machine as a painted row and passes what the user does with it to callbacks. refresh()
 * reads the machine, has VMRowContent::make() work out the content and keeps the result; painting,
 * button clicks and tooltips then use that kept content, so they are as current as the last
 * refresh(). The context menu differs: it asks the machine for its state as it opens. Painting and
 * hit tests share the rectangles of geometry(), so a click lands on the button that was drawn
 * there.
 */
#include "VMRowView.h"

#include "machines/runtime/VMInstance.h"
#include "shared/core/Config.h"
#include "shared/ui/WindowFonts.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <cmath>

namespace tovra::machines {

namespace {

// Shared by every row: building fonts and measuring them per row would cost more than the row.
struct RowFonts {
    QFont name = WindowFonts::system(13.5, QFont::DemiBold);
    QFont detail = WindowFonts::monospaced(11);
    QFont state = WindowFonts::system(12, QFont::Medium);
    QFont address = WindowFonts::monospaced(12);
    VMRowGeometry::TextHeights heights{
        std::ceil(QFontMetricsF(name).height()), std::ceil(QFontMetricsF(detail).height()),
        std::ceil(QFontMetricsF(state).height()), std::ceil(QFontMetricsF(address).height())};
};

// Built on the first call and not at program start, because fonts and their metrics need the GUI
// application object to exist.
const RowFonts& fonts() {
    static const RowFonts shared;
    return shared;
}

// Text too long for its frame ends in an ellipsis instead of running into the next column. A frame
// with no width, as the address can have in a narrow row, draws nothing.
void drawText(QPainter& painter, const QFont& font, const QRectF& frame, const QString& text, const QColor& color) {
    if (text.isEmpty() || frame.width() <= 0) return;
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetricsF(font).elidedText(text, Qt::ElideRight, frame.width()));
}

void run(const std::function<void()>& callback) {
    // Copied: the callback may lead to this row being rebuilt away.
    if (const std::function<void()> copy = callback) copy();
}

} // namespace

// An empty clock means the current UTC time; one passed in decides what both the uptime and the
// length of a shutdown are measured against. The refresh() gives the row its content before it is
// first painted.
VMRowView::VMRowView(std::shared_ptr<VMInstance> vm, QWidget* parent, Clock clock)
    : PaintedRow(parent), m_vm(std::move(vm)),
      m_clock(clock ? std::move(clock) : Clock(&QDateTime::currentDateTimeUtc)) {
    refresh();
}

void VMRowView::refresh() {
    VMRowContent::Input input;
    input.config = m_vm->config();
    input.state = m_vm->state();
    if (const std::optional<QDateTime> started = m_vm->startedAt())
        input.secondsRunning = double(started->msecsTo(m_clock())) / 1000.0;
    input.address = m_vm->address();
    input.boot = m_vm->bootProgress();
    input.discardsChanges = m_vm->discardsChanges();
    // The first refresh() that sees the machine stopping sets the start time and later ones keep
    // it; any other state clears it, so the next shutdown counts from zero. First seen at
    // 10:00:00, a refresh at 10:00:04 passes 4.0 seconds and one at 10:00:05 passes 5.0, which
    // brings the Force Stop offer. The offer therefore appears at a refresh, not by itself.
    if (input.state.kind != VMState::Kind::stopping)
        m_stoppingSince.reset();
    else if (!m_stoppingSince)
        m_stoppingSince = m_clock();
    std::optional<double> secondsStopping;
    if (m_stoppingSince) secondsStopping = double(m_stoppingSince->msecsTo(m_clock())) / 1000.0;
    VMRowContent content = VMRowContent::make(input, secondsStopping);
    if (!(content == m_content)) {
        m_content = std::move(content);
        update();
    }
    // Needed even when the content is the same, since the selection, hovering or the palette may
    // have changed. It comes after m_content is set because the colours are worked out from it.
    applyColors();
}

void VMRowView::applyColors() {
    VMRowContent::Colors colors = m_content.colors(Config::shared().palette, isSelected(), hovering());
    if (colors == m_colors) return;
    m_colors = std::move(colors);
    update();
}

// The widths are measured on each call, but the layout is computed again only when the size or a
// width differs from the cached one; a new text of equal width keeps it. The reference returned is
// to that cache, so a later call can change what it holds.
const VMRowGeometry& VMRowView::geometry() const {
    // The state's and address's widths change with the texts: measured again with them.
    const VMRowGeometry::TextWidths widths{
        QFontMetricsF(fonts().state).horizontalAdvance(m_content.state),
        QFontMetricsF(fonts().address).horizontalAdvance(m_content.address)};
    if (m_geometrySize != size() || m_geometryWidths.state != widths.state ||
        m_geometryWidths.address != widths.address) {
        m_geometry = VMRowGeometry::compute(size(), int(m_content.buttons.size()), fonts().heights, widths);
        m_geometrySize = size();
        m_geometryWidths = widths;
    }
    return m_geometry;
}

void VMRowView::clickButton(int i) {
    // Also drops -1, which buttonAt() gives for a miss, and buttons that are off, so no callback
    // runs for them.
    if (i < 0 || i >= int(m_content.buttons.size()) || !m_content.buttons[i].enabled) return;
    switch (i) {
    case VMRowContent::startStop:
        return run(onStartStop);
    case VMRowContent::console:
        return run(onConsole);
    case VMRowContent::ssh:
        return run(onSSH);
    case VMRowContent::remove:
        return run(onDelete);
    }
}

QString VMRowView::toolTipAt(const QPointF& point) const {
    const VMRowGeometry& g = geometry();
    const int b = g.buttonAt(point);
    // A button that is off still explains itself: enabled is not looked at here.
    if (b >= 0) return m_content.buttons[b].toolTip;
    if (g.state.contains(point)) return m_content.stateToolTip;
    return {};
}

void VMRowView::paintEvent(QPaintEvent*) {
    const VMRowGeometry& g = geometry();
    const RowFonts& f = fonts();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The frame goes first, so that its background lies under the dot, texts and symbols.
    paintFrame(painter, m_colors.background, m_colors.border);
    paintDot(painter, g.dot, m_colors.dot);

    drawText(painter, f.name, g.name, m_content.name, m_colors.name);
    drawText(painter, f.detail, g.detail, m_content.detail, m_colors.detail);
    drawText(painter, f.state, g.state, m_content.state, m_colors.state);
    drawText(painter, f.address, g.address, m_content.address, m_colors.address);

    for (int i = 0; i < int(m_content.buttons.size()) && i < g.buttons.size(); ++i)
        paintSymbol(painter, g.buttons[i], m_content.buttons[i].symbol, m_colors.buttons[i]);
}

void VMRowView::activate() {
    run(onConsole);
}

void VMRowView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu is about this row's machine: it becomes the selected one, as a click would make it.
    if (onSelect) onSelect();
    // popup() returns while the menu is still open, so the menu can't be a local object. It
    // deletes itself on closing, and as a child it goes with the row if that is destroyed first.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(QStringLiteral("Copy SSH Command"));
    connect(copy, &QAction::triggered, this, [this] {
        if (onCopySSHCommand) onCopySSHCommand();
    });
    QAction* forward = menu->addAction(QStringLiteral("Forward a Port…"));
    connect(forward, &QAction::triggered, this, [this] {
        if (onForwardPort) onForwardPort();
    });
    // A restart stops the machine and starts it again; Force Stop pulls the power of a machine that
    // runs (or will not finish shutting down) at once.
    const VMState::Kind kind = m_vm->state().kind;
    // The callback is passed as a pointer to a member and looked up only when the item is chosen,
    // so one assigned while the menu is open still counts. The connected lambda outlives this
    // method and therefore holds the pointer by value.
    const auto item = [&](const QString& text, bool enabled, std::function<void()> VMRowView::*callback) {
        QAction* action = menu->addAction(text);
        action->setEnabled(enabled);
        // Copied (run): what it does may lead to this row being rebuilt away.
        connect(action, &QAction::triggered, this, [this, callback] { run(this->*callback); });
    };
    item(QStringLiteral("Restart"), kind == VMState::Kind::running, &VMRowView::onRestart);
    // Whether an item is on is settled as the menu is built; a machine that changes state while it
    // is open does not switch it.
    item(QStringLiteral("Force Stop"), m_vm->state().isActive(), &VMRowView::onForceStop);
    menu->addSeparator();
    // The disk's own operations need the machine stopped: shown, but off, while it runs.
    const bool stopped = !m_vm->state().isActive();
    // Unlike item(), this runs the callback from a later turn of the event loop. The row is the
    // context of the queued call, so the call is dropped if the row is destroyed before its turn
    // comes.
    const auto add = [&](const QString& text, std::function<void()> VMRowView::*callback) {
        QAction* action = menu->addAction(text);
        action->setEnabled(stopped);
        connect(action, &QAction::triggered, this, [this, callback] {
            // The item's own handler may open a modal dialog: let the menu close first.
            QMetaObject::invokeMethod(
                this,
                [this, callback] {
                    if (this->*callback) (this->*callback)();
                },
                Qt::QueuedConnection);
        });
    };
    add(QStringLiteral("Start Without Saving Changes"), &VMRowView::onStartWithoutSaving);
    add(QStringLiteral("Resize Disk…"), &VMRowView::onResizeDisk);
    add(QStringLiteral("Take Snapshot…"), &VMRowView::onTakeSnapshot);
    add(QStringLiteral("Snapshots…"), &VMRowView::onSnapshots);
    menu->popup(event->globalPos());
    // Accepted so that the event does not go on to the parent widget.
    event->accept();
}

} // namespace tovra::machines
