#pragma once

#include <QString>
#include <functional>

class QMenuBar;
class QObject;

namespace tovra {

class MainWindow;

// The menus both programs put above their window: the program's own menu (About, Hide, Quit), Edit
// for the focused text field, and Window (bring the window back, Minimize, Close). Every item is also
// an action of the window, so its shortcut works while the window is active wherever the desktop
// shows the menus.
namespace ProgramMenus {

struct Program {
    QString name;       // "Tovra Containers": the program's menu and its About, Hide and Quit items
    QString about;      // the About box's line under the name
    QString windowItem; // the Window menu's item that brings the window back (Ctrl+0)
    std::function<void()> quit;
    std::function<void()> showWindow;
};

// The menu bar, set at the top of the window's layout; owned by the window. The items' handlers run
// only while `context` lives. It takes the theme's colours, and takes them again when the settings
// change.
QMenuBar* build(MainWindow* window, QObject* context, const Program& program);

// The bar and every menu on it in the theme's colours: the bar in the window's surface colour, the
// menus like the window's controls. Menus added later are to be coloured by calling it again.
void applyColors(QMenuBar* bar);

} // namespace ProgramMenus

} // namespace tovra
