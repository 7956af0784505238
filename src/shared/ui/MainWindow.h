#pragma once

#include <QPalette>
#include <QPoint>
#include <QWidget>
#include <optional>

namespace tovra {

class FlippedView;

// The main-window recipe both programs share: 920 × 560, translucent so the root view's
// mantle fill at the configured opacity is the whole background, kept (not deleted) when closed,
// its frame saved under a name in $XDG_STATE_HOME/tovra and restored, else centred.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(const QString& title, const QString& autosaveName, FlippedView* content);
    ~MainWindow() override;

    FlippedView* content() const { return m_content; }

    // Hidden titlebar = a frameless window, draggable by any empty area.
    void applyTitlebar(bool hide);

    // Points at the top of the content that the window controls still cover: none on Linux,
    // where a frameless window has no controls and a framed one keeps them outside the content.
    int titlebarInset() const { return 0; }

    void showWindow();
    void saveFrame() const;
    QString framePath() const;

    // Appearance from the palette's isLight, background = mantle at windowOpacity.
    static void applySurface(FlippedView* root);
    // The controls' colours from the current theme (fields, buttons, menus, tooltips).
    static QPalette controlsPalette();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void restoreFrame();

    FlippedView* m_content;
    QString m_autosaveName;
    std::optional<QPoint> m_dragOffset;
};

} // namespace tovra
