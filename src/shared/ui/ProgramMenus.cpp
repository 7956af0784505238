#include "ProgramMenus.h"

#include "MainWindow.h"
#include "shared/core/Config.h"

#include <QAction>
#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>

namespace tovra::ProgramMenus {

void applyColors(QMenuBar* bar) {
    if (!bar) return;
    const Palette& p = Config::shared().palette;
    QPalette colors = MainWindow::controlsPalette();
    // The bar continues the window's surface; the styles paint it from Window and Button.
    colors.setColor(QPalette::Window, p.mantle);
    colors.setColor(QPalette::Button, p.mantle);
    bar->setPalette(colors);
    bar->setAutoFillBackground(true);
    // Menus open as windows of their own, which inherit no palette from the bar.
    QPalette menus = MainWindow::controlsPalette();
    menus.setColor(QPalette::Window, p.base);
    for (QMenu* menu : bar->findChildren<QMenu*>())
        menu->setPalette(menus);
}

QMenuBar* build(MainWindow* window, QObject* context, const Program& program) {
    // The window's own menu bar, above its content; where the desktop has a global menu bar, Qt moves
    // the menus there instead.
    auto* bar = new QMenuBar(window);
    if (QLayout* layout = window->layout()) layout->setMenuBar(bar);
    const QPointer<MainWindow> guarded(window);
    const auto item = [&](QMenu* menu, const QString& title, const QKeySequence& key, auto&& handler) {
        QAction* action = menu->addAction(title);
        action->setShortcut(key);
        QObject::connect(action, &QAction::triggered, context, handler);
        window->addAction(action);
    };
    const auto onEditor = [](auto operation) {
        return [operation] {
            if (auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget())) (editor->*operation)();
        };
    };

    QMenu* application = bar->addMenu(program.name);
    const QString aboutTitle = QStringLiteral("About ") + program.name;
    item(application, aboutTitle, QKeySequence(),
         [guarded, aboutTitle, text = program.name + QStringLiteral("\n") + program.about] {
             QMessageBox::about(guarded, aboutTitle, text);
         });
    application->addSeparator();
    // Hiding the application has no counterpart here; putting the window away is the nearest thing.
    item(application, QStringLiteral("Hide ") + program.name, QKeySequence(Qt::CTRL | Qt::Key_H), [guarded] {
        if (guarded) guarded->showMinimized();
    });
    application->addSeparator();
    item(application, QStringLiteral("Quit ") + program.name, QKeySequence(Qt::CTRL | Qt::Key_Q),
         program.quit);

    QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
    item(edit, QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), onEditor(&QLineEdit::cut));
    item(edit, QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), onEditor(&QLineEdit::copy));
    item(edit, QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), onEditor(&QLineEdit::paste));
    item(edit, QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A),
         onEditor(&QLineEdit::selectAll));

    QMenu* windowMenu = bar->addMenu(QStringLiteral("Window"));
    item(windowMenu, program.windowItem, QKeySequence(Qt::CTRL | Qt::Key_0), program.showWindow);
    item(windowMenu, QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), [] {
        if (QWidget* key = QApplication::activeWindow()) key->showMinimized();
    });
    item(windowMenu, QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), [] {
        if (QWidget* key = QApplication::activeWindow()) key->close();
    });

    applyColors(bar);
    QObject::connect(&Config::shared(), &Config::configDidChange, bar, [bar] { applyColors(bar); });
    return bar;
}

} // namespace tovra::ProgramMenus
