#pragma once

#include "ThemedRow.h"

#include <QColor>
#include <QWidget>

namespace tovra {

// The small title above each compose project's rows ("shop  ·  compose", "Standalone"); 26 high.
class GroupHeaderView : public QWidget, public ThemedRow {
    Q_OBJECT
public:
    explicit GroupHeaderView(const QString& title, QWidget* parent = nullptr);

    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QColor labelColor() const { return m_labelColor; }
    // The label's frame: fitted to the text, at x 4, its bottom 3 above the header's bottom.
    QRectF labelFrame() const;

    void applyColors() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QColor m_labelColor;
};

} // namespace tovra
