/*
 * Builds a top-level window around one content view, keeps its geometry in an ini file between
 * runs, and pushes the current theme into the view and the whole application. Construction
 * restores the saved frame and a close event writes it back through the same path. The static
 * theming functions read the shared configuration when called, so they must be called again after
 * the theme changes. Mouse handlers let a frameless window be dragged.
 */
#include "MainWindow.h"

#include "FlippedView.h"
#include "shared/core/Config.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWindow>

namespace tovra {

MainWindow::MainWindow(const QString& title, const QString& autosaveName, FlippedView* content)
    : m_content(content), m_autosaveName(autosaveName) {
    setWindowTitle(title);
    // Without this the alpha in the content's fill would not let the desktop show through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout reparents the content to this window, which then deletes it.
    layout->addWidget(content);
    resize(920, 560);
    // Must follow resize(): the centring fallback uses size().
    restoreFrame();
}

MainWindow::~MainWindow() = default;

// An empty XDG_STATE_HOME counts as unset: the name "main" then gives
// ~/.local/state/tovra/main.ini.
QString MainWindow::framePath() const {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(state).filePath(QStringLiteral("tovra/") + m_autosaveName + QStringLiteral(".ini"));
}

void MainWindow::restoreFrame() {
    QSettings frames(framePath(), QSettings::IniFormat);
    const QByteArray saved = frames.value(QStringLiteral("geometry")).toByteArray();
    // Missing or rejected data falls through to centring: 920 × 560 on a 1920 × 1080 area at the
    // origin lands at (500, 260).
    if (!saved.isEmpty() && restoreGeometry(saved)) return;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void MainWindow::saveFrame() const {
    QDir().mkpath(QFileInfo(framePath()).absolutePath());
    // The local QSettings writes pending changes when it is destroyed at the end of this function.
    QSettings frames(framePath(), QSettings::IniFormat);
    frames.setValue(QStringLiteral("geometry"), saveGeometry());
}

void MainWindow::applyTitlebar(bool hide) {
    // Changing the flag hides the window, so an unchanged setting leaves it alone.
    if (windowFlags().testFlag(Qt::FramelessWindowHint) != hide) {
        const bool wasVisible = isVisible();
        setWindowFlag(Qt::FramelessWindowHint, hide); // hides a shown window; show it again below
        if (wasVisible) show();
    }
    if (m_content) m_content->setNeedsLayout();
}

void MainWindow::showWindow() {
    // Clears only the minimized bit, so a maximized window comes back maximized.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    if (m_content) m_content->setFocus();
}

void MainWindow::applySurface(FlippedView* root) {
    const Palette& p = Config::shared().palette;
    root->setPalette(controlsPalette());
    // Every other window and pop-up (alerts, a menu's list, the dialogs, the image cache) is a window
    // of its own, which a widget's palette never reaches: the application's palette is the theme's too.
    QApplication::setPalette(controlsPalette());

    // A copy, so setting the alpha leaves the theme's own mantle opaque or not as it was.
    QColor fill = p.mantle;
    fill.setAlphaF(float(Config::shared().windowOpacity));
    root->setBackground(fill);
}

QPalette MainWindow::controlsPalette() {
    const Palette& p = Config::shared().palette;
    QPalette controls;
    controls.setColor(QPalette::Window, p.base);
    controls.setColor(QPalette::WindowText, p.text);
    // lighter(103) multiplies the HSV value by 1.03, so 200 becomes 206.
    controls.setColor(QPalette::Base, p.isLight ? QColor(p.crust).lighter(103) : p.surface0);
    controls.setColor(QPalette::AlternateBase, p.surface0);
    controls.setColor(QPalette::Text, p.text);
    controls.setColor(QPalette::PlaceholderText, p.overlay);
    controls.setColor(QPalette::Button, p.surface0);
    controls.setColor(QPalette::ButtonText, p.text);
    controls.setColor(QPalette::Highlight, p.mauve);
    controls.setColor(QPalette::HighlightedText, p.base);
    controls.setColor(QPalette::ToolTipBase, p.surface0);
    controls.setColor(QPalette::ToolTipText, p.text);
    // Qt's own link blue is unreadable on a dark base.
    controls.setColor(QPalette::Link, p.blue);
    controls.setColor(QPalette::LinkVisited, p.lavender);
    controls.setColor(QPalette::Light, p.surface1);
    controls.setColor(QPalette::Mid, p.surface0);
    controls.setColor(QPalette::Dark, p.crust);
    // setColor() without a group sets every group, so these disabled colours must come after the
    // general ones or be overwritten.
    controls.setColor(QPalette::Disabled, QPalette::Text, p.overlay);
    controls.setColor(QPalette::Disabled, QPalette::ButtonText, p.overlay);
    controls.setColor(QPalette::Disabled, QPalette::WindowText, p.overlay);
    return controls;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    saveFrame();
    QWidget::closeEvent(event);
}

// Presses that no control took reach the window: with a hidden titlebar they move it.
void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !windowFlags().testFlag(Qt::FramelessWindowHint)) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Without a window manager startSystemMove() fails; then follow the mouse ourselves.
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    // Pressing at (700, 400) with the frame at (500, 260) stores (200, 140); moving to (710, 400)
    // then puts the frame at (510, 260).
    m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    // The offset exists only during the fallback drag; the button test stops the window following
    // a pointer whose release never arrived.
    if (m_dragOffset && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - *m_dragOffset);
    else
        QWidget::mouseMoveEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event) {
    m_dragOffset.reset();
    QWidget::mouseReleaseEvent(event);
}

} // namespace tovra
