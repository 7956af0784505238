#pragma once

#include "RowGeometry.h"
#include "SelectableRow.h"
#include "shared/ui/PaintedRow.h"

#include <QColor>
#include <QFontMetricsF>
#include <QList>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>

namespace tovra {

// The common shape of a container or image row: status dot, bold name, monospaced detail line, three
// text columns and a strip of icon buttons on the right. Highlights on hover and selection; a click
// selects, a double click activates.
class DockerRowView : public PaintedRow, public SelectableRow {
    Q_OBJECT
public:
    // One painted text; truncated at the tail to its frame.
    struct Label {
        QString text;
        QString toolTip;
        QColor color;
        bool operator==(const Label&) const = default;
    };

    // One painted icon button; a click on an enabled one runs `action`.
    struct Button {
        QString symbol;
        QString toolTip;
        bool enabled = true;
        QColor tint;
        std::function<void()> action;
    };

    explicit DockerRowView(QWidget* parent = nullptr);

    QString rowID() const override { return {}; }
    bool isSelected() const override { return PaintedRow::isSelected(); }
    void setSelected(bool selected) override { PaintedRow::setSelected(selected); }
    void activate() override {}
    // Background, border, dot, text colours and button tints from the current palette.
    void applyColors() override;

    virtual QColor dotColor() const;
    virtual std::array<double, 3> columnShares() const { return {0.4, 0.35, 0.25}; }

    const Label& name() const { return m_name; }
    const Label& detail() const { return m_detail; }
    const Label& column(int i) const { return m_columns.at(i); }
    // Rewrites one column's text in place; repaints only when it changed.
    void setColumnText(int i, const QString& text);

    const QList<Button>& buttons() const { return m_buttons; }
    void clickButton(int i) override;

    QColor backgroundColor() const { return m_background; }
    QColor borderColor() const { return m_border; }
    QColor dotFill() const { return m_dotFill; }

    // The frames for the current size.
    const RowGeometry& geometry() const;
    // A button's, the detail's or a column's; empty elsewhere.
    QString toolTipAt(const QPointF& point) const override;

    static constexpr int rowHeight = 50;

    // The tooltip of the sparkline's frame.
    virtual QString sparklineToolTip() const { return {}; }

protected:
    void addButton(const QString& symbol, const QString& toolTip, std::function<void()> action);
    // A row shown again for another record starts from no buttons and no tooltips.
    void clearContent();
    // For subclasses filling in and recolouring their texts and buttons.
    Label& editName() { return m_name; }
    Label& editDetail() { return m_detail; }
    Label& editColumn(int i) { return m_columns.at(i); }
    Button& editButton(int i) { return m_buttons[i]; }

    int buttonAt(const QPointF& point) const override { return geometry().buttonAt(point); }
    // A subclass's changes to the computed frames (a sparkline carved off a column).
    virtual void adjustGeometry(RowGeometry&) const {}
    // What a subclass paints over the common parts.
    virtual void paintExtras(QPainter&, const RowGeometry&) const {}
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A label's text as last cut to a width.
    struct Elided {
        QString source;
        qreal width = -1;
        QString shown;
    };
    void drawLabel(QPainter& painter, const QFont& font, const QFontMetricsF& metrics, const QRectF& frame,
                   const Label& label, Elided& elided) const;

    Label m_name, m_detail;
    std::array<Label, 3> m_columns;
    QList<Button> m_buttons;
    QColor m_background, m_border, m_dotFill;
    mutable RowGeometry m_geometry;
    // The size and button count m_geometry was worked out for; a size set while the row is hidden
    // reaches resizeEvent only when it is shown, so the size itself is compared.
    mutable QSize m_geometrySize;
    mutable qsizetype m_geometryButtons = -1;
    mutable std::array<Elided, 5> m_elided;
};

} // namespace tovra
