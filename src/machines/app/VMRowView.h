#pragma once

#include "VMRowContent.h"
#include "VMRowGeometry.h"
#include "shared/ui/PaintedRow.h"

#include <QDateTime>
#include <QWidget>
#include <functional>
#include <memory>

namespace tovra::machines {

class VMInstance;

// One machine in the list: status dot, name, detail line, state with uptime, login address and four
// icon buttons (start or stop, console, SSH, delete). Highlights on hover and selection; a click
// selects, a double click opens the console. Every action is a callback.
class VMRowView : public PaintedRow {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int rowHeight = 52;

    explicit VMRowView(std::shared_ptr<VMInstance> vm, QWidget* parent = nullptr, Clock clock = {});

    const std::shared_ptr<VMInstance>& vm() const { return m_vm; }

    std::function<void()> onStartStop;
    std::function<void()> onConsole;
    std::function<void()> onSSH;
    std::function<void()> onDelete;
    // The row's context menu item "Copy SSH Command".
    std::function<void()> onCopySSHCommand;
    // The row's context menu item "Forward a Port…".
    std::function<void()> onForwardPort;
    // The context menu's items for a stopped machine: "Start Without Saving Changes", "Resize
    // Disk…", "Take Snapshot…" and "Snapshots…".
    std::function<void()> onStartWithoutSaving;
    // The context menu's items for a running machine: "Restart" and "Force Stop".
    std::function<void()> onRestart;
    std::function<void()> onForceStop;
    std::function<void()> onResizeDisk;
    std::function<void()> onTakeSnapshot;
    std::function<void()> onSnapshots;

    // Re-reads the machine: texts, buttons, colours; repaints only when something changed.
    void refresh();
    void applyColors() override;
    // Opens the console.
    void activate() override;

    const VMRowContent& content() const { return m_content; }
    const VMRowContent::Colors& colors() const { return m_colors; }
    const VMRowGeometry& geometry() const;
    void clickButton(int i) override;
    // A button's, or the state's failure message; empty elsewhere.
    QString toolTipAt(const QPointF& point) const override;

protected:
    int buttonAt(const QPointF& point) const override { return geometry().buttonAt(point); }
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::shared_ptr<VMInstance> m_vm;
    Clock m_clock;
    // When this row first saw its machine shutting down; empty while it is not.
    std::optional<QDateTime> m_stoppingSince;
    VMRowContent m_content;
    VMRowContent::Colors m_colors;
    mutable VMRowGeometry m_geometry;
    // The size m_geometry was worked out for; a size set while the row is hidden reaches resizeEvent
    // only when it is shown, so the size itself is compared.
    mutable QSize m_geometrySize;
    mutable VMRowGeometry::TextWidths m_geometryWidths;
};

} // namespace tovra::machines
