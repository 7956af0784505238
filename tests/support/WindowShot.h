#pragma once

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdio>

namespace tovra::test {

// Saves `window` with its frame and a margin, as the compositor shows it on the screen (the whole
// screen when there is no window), to OUTDIR/NAME.png; the screenshot tours' camera.
inline void shootWindow(const QWidget* window, const QString& outDir, const QString& name) {
    QApplication::processEvents();
    QTest::qWait(400); // the compositor draws the last frame
    const QRect area = window ? window->frameGeometry().adjusted(-16, -16, 16, 16) : QRect();
    const QPixmap screen =
        area.isValid()
            ? QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            : QGuiApplication::primaryScreen()->grabWindow(0);
    const QString path = QDir(outDir).filePath(name + QStringLiteral(".png"));
    if (!screen.save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::fprintf(stderr, "wrote %s\n", qPrintable(path));
}

} // namespace tovra::test
