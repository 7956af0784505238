#pragma once

#include <QLabel>

namespace tovra {

// A one-line label that cuts a text too long for its width at the tail with "…" and shows the whole
// text in a tooltip while it is cut. `text()` stays the whole text: only the drawing is shortened,
// so the label can be narrowed to nothing by its layout.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // What the label draws at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

} // namespace tovra
