#pragma once

#include "VMRowContent.h"
#include "VMRowGeometry.h"

#include <QDateTime>
#include <QWidget>
#include <functional>
#include <memory>

namespace tovra::machines {

class VMInstance;

// One machine in the list: status dot, name, detail line, state with uptime, login address and four
// icon buttons (start or stop, console, SSH, delete), all painted by this one widget and hit-tested by
// it (a row of child widgets costs ten times the memory and build time). Highlights on hover and
// selection; a click selects, a double click opens the console. Every action is a callback.
class VMRowView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int rowHeight = 52;

    explicit VMRowView(std::shared_ptr<VMInstance> vm, QWidget* parent = nullptr, Clock clock = {});

    const std::shared_ptr<VMInstance>& vm() const { return m_vm; }

    std::function<void()> onSelect;
    std::function<void()> onStartStop;
    std::function<void()> onConsole;
    std::function<void()> onSSH;
    std::function<void()> onDelete;

    bool isSelected() const { return m_selected; }
    // Recolours.
    void setSelected(bool selected);
    bool hovering() const { return m_hovering; }
    // What entering (true) and leaving (false) the row does.
    void setHovering(bool hovering);

    // Re-reads the machine: texts, buttons, colours; repaints only when something changed.
    void refresh();
    void applyColors();

    const VMRowContent& content() const { return m_content; }
    const VMRowContent::Colors& colors() const { return m_colors; }
    const VMRowGeometry& geometry() const;
    // A click on button i: runs its callback when the button is enabled.
    void clickButton(int i);
    // The tooltip at a point: a button's, or the state's failure message; empty elsewhere.
    QString toolTipAt(const QPointF& point) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::shared_ptr<VMInstance> m_vm;
    Clock m_clock;
    bool m_selected = false;
    bool m_hovering = false;
    int m_pressedButton = -1;
    VMRowContent m_content;
    VMRowContent::Colors m_colors;
    mutable VMRowGeometry m_geometry;
    // The size m_geometry was worked out for; a size set while the row is hidden reaches resizeEvent
    // only when it is shown, so the size itself is compared.
    mutable QSize m_geometrySize;
};

} // namespace tovra::machines
