#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

namespace tovra {

// A plain top-down container whose owner lays out children by hand in onLayout,
// called after every resize and every explicit layout().
class FlippedView : public QWidget {
    Q_OBJECT
public:
    explicit FlippedView(QWidget* parent = nullptr);

    std::function<void()> onLayout;

    void layout();
    // Coalesces requests made during one turn of the event loop into one layout pass.
    void setNeedsLayout();

    // The surface fill (mantle at the window opacity for a window's root view); none paints nothing.
    void setBackground(const std::optional<QColor>& color);
    std::optional<QColor> background() const { return m_background; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> m_background;
    bool m_layoutPending = false;
};

} // namespace tovra
