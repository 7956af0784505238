#pragma once

#include <QColor>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <functional>

class QPainter;

namespace tovra {

// What every list row of both windows shares: it is one widget that paints its parts and hit-tests
// them itself (a row of child widgets costs ten times the memory and build time). It keeps the
// selected and hover states, shows the tooltip of the part under the pointer, and turns the mouse into
// a select (a click), an activate (a double click) or a click of one of its icon buttons (fired, like
// a push button, only when released over the button it was pressed on). Subclasses say where the
// parts are and what they do.
class PaintedRow : public QWidget {
    Q_OBJECT
public:
    explicit PaintedRow(QWidget* parent = nullptr) : QWidget(parent) {}

    // Called on a single click (not on a button). The owner holds itself weakly in it.
    std::function<void()> onSelect;

    bool isSelected() const { return m_selected; }
    // Recolours.
    void setSelected(bool selected);
    bool hovering() const { return m_hovering; }
    // What entering (true) and leaving (false) the row does.
    void setHovering(bool hovering);

    // Recomputes the colours from the selected and hover states and the current palette.
    virtual void applyColors() = 0;
    // What a double click off the buttons does.
    virtual void activate() = 0;
    // A click on button i: runs its action when it is enabled.
    virtual void clickButton(int i) = 0;
    // The tooltip shown at a point of the row; empty where there is none.
    virtual QString toolTipAt(const QPointF& point) const = 0;

protected:
    // Index of the button under `point`, or -1.
    virtual int buttonAt(const QPointF& point) const = 0;
    // A press not followed by its release (the row shown again for another record) is forgotten.
    void forgetPress() { m_pressedButton = -1; }

    // The rounded frame: background (skipped when clear) and border.
    void paintFrame(QPainter& painter, const QColor& background, const QColor& border) const;
    static void paintDot(QPainter& painter, const QRectF& dot, const QColor& fill);
    // An icon button's symbol, about 13 points inside its 26-point button.
    void paintSymbol(QPainter& painter, const QRectF& button, const QString& symbol,
                     const QColor& tint) const;

    bool event(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool m_selected = false;
    bool m_hovering = false;
    int m_pressedButton = -1;
};

} // namespace tovra
