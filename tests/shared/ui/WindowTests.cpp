/*
 * Checks the window layer on live Qt widgets: the window's defaults and saved frame, its surface
 * colour, the symbols, and the menus built on top of it. Most tests make a Window fixture, which
 * keeps saved state in a temporary folder and counts layout passes. Tests that depend on exposure,
 * activation or focus first wait for the window system to deliver it, since show() alone
 * guarantees none of them. Config::shared() is common to the whole process, so the palette written
 * by one test is what later code reads until it is set again.
 */
#include "TempDir.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/MainWindow.h"
#include "shared/ui/ProgramMenus.h"
#include "shared/ui/SettingsBus.h"
#include "shared/ui/Symbols.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

namespace {

// Member order matters: env reads state.path(), and window must be built while the variable
// already points there. Destruction runs backwards, so the window goes away before the variable
// and the folder do.
struct Window {
    TempDir state;
    ScopedEnv env{"XDG_STATE_HOME", state.path().toUtf8()};
    FlippedView* root = new FlippedView;
    int layouts = 0;
    MainWindow window{QStringLiteral("Containers"), QStringLiteral("TovraContainers"), root};

    // The callback captures this, so a Window has to stay where it was built. Layout passes during
    // the construction of the window itself are not counted.
    Window() {
        root->onLayout = [this] { ++layouts; };
    }
};

} // namespace

TEST(MainWindow, Recipe) {
    Window w;
    EXPECT_EQ(w.window.size(), QSize(920, 560));
    EXPECT_EQ(w.window.windowTitle(), "Containers");
    EXPECT_TRUE(w.window.testAttribute(Qt::WA_TranslucentBackground));
    w.window.show();
    w.window.close();
    EXPECT_FALSE(w.window.testAttribute(Qt::WA_DeleteOnClose)); // survives being closed
    // The file is named after the second constructor argument, not the title, and must exist once
    // close() returns, while the window object is still alive.
    EXPECT_TRUE(QFile::exists(w.state.filePath("tovra/TovraContainers.ini")));
}

// The first window is destroyed before the second is built, so 700 by 400 can only come from the
// saved state. A window with another name in the same state folder still gets the default 920 by
// 560.
TEST(MainWindow, FrameIsRestoredByName) {
    TempDir state;
    ScopedEnv env("XDG_STATE_HOME", state.path().toUtf8());
    {
        MainWindow first(QStringLiteral("Machines"), QStringLiteral("TovraMachines"), new FlippedView);
        first.show();
        first.resize(700, 400);
        first.close();
    }
    MainWindow second(QStringLiteral("Machines"), QStringLiteral("TovraMachines"), new FlippedView);
    EXPECT_EQ(second.size(), QSize(700, 400));
    MainWindow other(QStringLiteral("Containers"), QStringLiteral("TovraContainers"), new FlippedView);
    EXPECT_EQ(other.size(), QSize(920, 560));
}

TEST(MainWindow, HiddenTitlebarIsFramelessWithNoInsetAndRelaysOut) {
    Window w;
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    EXPECT_EQ(w.window.titlebarInset(), 0);
    // Taken after exposure, so the layouts of the first show do not count as the relayout expected
    // below.
    const int before = w.layouts;
    w.window.applyTitlebar(true);
    EXPECT_TRUE(w.window.windowFlags().testFlag(Qt::FramelessWindowHint));
    // Qt hides a widget when its window flags change, so a visible window here means
    // applyTitlebar() showed it again.
    EXPECT_TRUE(w.window.isVisible());
    EXPECT_EQ(w.window.titlebarInset(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.layouts > before; }));
    w.window.applyTitlebar(false);
    EXPECT_FALSE(w.window.windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST(MainWindow, ResizeCallsOnLayoutOncePerPass) {
    Window w;
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    const int before = w.layouts;
    w.root->resize(500, 300);
    // The root is visible, so resize() delivers its event before returning and the count can be
    // compared without waiting.
    EXPECT_EQ(w.layouts, before + 1);
    // An explicit pass counts even though the size has not changed.
    w.root->layout();
    EXPECT_EQ(w.layouts, before + 2);
}

TEST(MainWindow, SurfaceIsMantleAtWindowOpacity) {
    Window w;
    Config::shared().palette = Palette::mocha();
    Config::shared().windowOpacity = 0.3;
    MainWindow::applySurface(w.root);
    // Format_ARGB32 gives back plain channels from the premultiplied pixmap. For red 0x18 (24) at
    // alpha 77, 24 × 77 / 255 is stored as 7 and comes back as about 23, hence the tolerance of
    // one.
    const QImage img = w.root->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QColor c = img.pixelColor(10, 10);
    EXPECT_EQ(c.alpha(), 77); // 0.3 × 255
    // Premultiplied storage may round each channel by one.
    EXPECT_NEAR(c.red(), 0x18, 1);
    EXPECT_NEAR(c.green(), 0x18, 1);
    EXPECT_NEAR(c.blue(), 0x25, 1);
    EXPECT_EQ(w.root->palette().color(QPalette::WindowText), Palette::mocha().text);

    Config::shared().palette = Palette({}, true);
    MainWindow::applySurface(w.root);
    EXPECT_TRUE(w.root->background().has_value());
}

TEST(SettingsBus, WithoutSessionBusListeningFailsQuietly) {
    // Set before the bus object exists, so that neither listen() nor post() sees the session's own
    // address. Both must report the failure through their return value.
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovra-bus");
    SettingsBus bus;
    EXPECT_FALSE(bus.listen());
    EXPECT_FALSE(SettingsBus::post());
}

TEST(Symbols, EverySymbolDrawsInsideItsBoxInTheTint) {
    // A fixed count also keeps an empty list from passing the loop without a single check.
    ASSERT_EQ(Symbols::names().size(), 10);
    for (const QString& name : Symbols::names()) {
        const QImage img = Symbols::pixmap(name, 32, Qt::red).toImage();
        int painted = 0;
        bool onlyTint = true;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.alpha() == 0) continue;
                ++painted;
                // Antialiased edges lower the alpha but keep the tint, so partly covered pixels
                // must pass too; the limits leave room for rounding.
                onlyTint = onlyTint && c.red() > 200 && c.green() < 30 && c.blue() < 30;
            }
        EXPECT_GT(painted, 40) << name.toStdString();
        // The upper limit is 768 of 1024 pixels, so a filled box fails just as a nearly blank one
        // does at the lower limit.
        EXPECT_LT(painted, 32 * 32 * 3 / 4) << name.toStdString();
        EXPECT_TRUE(onlyTint) << name.toStdString();
        // Nothing touches the outermost pixel ring: the symbols sit inside their box.
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(img.pixelColor(i, 0).alpha(), 0) << name.toStdString();
            EXPECT_EQ(img.pixelColor(0, i).alpha(), 0) << name.toStdString();
        }
    }
    EXPECT_FALSE(Symbols::has(QStringLiteral("gear")));
}

TEST(ProgramMenus, ItemsReachTheFocusedFieldAndTheProgram) {
    Window w;
    auto* field = new QLineEdit(w.root);
    int quits = 0, shows = 0;
    QMenuBar* bar = ProgramMenus::build(&w.window, &w.window,
                                        {QStringLiteral("Tovra Test"), QStringLiteral("A test."),
                                         QStringLiteral("Tests"), [&] { ++quits; }, [&] { ++shows; }});
    QStringList menus;
    for (QAction* menu : bar->actions())
        menus << menu->text();
    EXPECT_EQ(menus, (QStringList{"Tovra Test", "Edit", "Window"}));
    w.window.show();
    w.window.activateWindow();
    // QApplication::focusWidget() reports the field only while its window is active, so activation
    // has to come before the focus check.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));
    field->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }));

    // Looks among the actions attached to the window itself rather than in the menus. False means
    // that no action has this text, which sets a missing item apart from one that does nothing.
    const auto trigger = [&](const QString& text) {
        for (QAction* action : w.window.actions()) {
            if (action->text() != text) continue;
            action->trigger();
            return true;
        }
        return false;
    };
    field->setText(QStringLiteral("alpine:3.20"));
    // Leaves no selection behind, so the text selected next is the work of Select All.
    field->deselect();
    ASSERT_TRUE(trigger("Select All"));
    EXPECT_EQ(field->selectedText(), "alpine:3.20");
    // The three steps build on each other: Cut needs the selection just made, and Paste needs what
    // Cut left on the clipboard.
    ASSERT_TRUE(trigger("Cut"));
    EXPECT_EQ(field->text(), "") << "Cut must act on the focused field";
    ASSERT_TRUE(trigger("Paste"));
    EXPECT_EQ(field->text(), "alpine:3.20");

    // The program's own items, by their shortcuts on the active window.
    QTest::keyClick(&w.window, Qt::Key_Q, Qt::ControlModifier);
    QTest::keyClick(&w.window, Qt::Key_0, Qt::ControlModifier);
    // Exactly one each: Qt treats a shortcut bound twice in the same window as ambiguous and
    // triggers neither action.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(shows, 1);
}

TEST(ProgramMenus, BarAndMenusTakeTheThemeAndFollowItsChanges) {
    Window w;
    QMenuBar* bar = ProgramMenus::build(
        &w.window, &w.window,
        {QStringLiteral("Tovra Test"), QStringLiteral("A test."), QStringLiteral("Tests"), [] {}, [] {}});
    w.window.resize(700, 400);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    const Palette saved = Config::shared().palette;
    // Declared after the window, so it runs first on the way out: the window still exists when it
    // hears that the old palette is back.
    const auto guard = qScopeGuard([&] {
        Config::shared().palette = saved;
        emit Config::shared().configDidChange();
    });
    // What the bar shows right of its last menu, where only its background is drawn.
    const auto barColour = [&] {
        // The mask drops the alpha byte that QColor::rgb() sets, leaving 0xRRGGBB; the light
        // mantle below reads as 0xe6e9ef.
        return bar->grab().toImage().pixelColor(bar->width() - 4, bar->height() / 2).rgb() & 0xFFFFFF;
    };
    EXPECT_EQ(barColour(), Config::shared().palette.mantle.rgb());
    // The program's menus, as the bar lists them.
    QList<QMenu*> menus;
    for (QAction* action : bar->actions())
        if (action->menu()) menus << action->menu();
    ASSERT_EQ(menus.size(), 3);
    for (QMenu* menu : menus)
        EXPECT_EQ(menu->palette().color(QPalette::WindowText), QColor(Config::shared().palette.text));

    // A light theme arrives: the bar and its menus repaint in it.
    Palette light = saved;
    light.mantle = QColor(0xe6, 0xe9, 0xef);
    light.base = QColor(0xef, 0xf1, 0xf5);
    light.text = QColor(0x4c, 0x4f, 0x69);
    light.isLight = true;
    Config::shared().palette = light;
    emit Config::shared().configDidChange();
    // Checked straight after the signal with no event loop in between, so the bar must have taken
    // the new colours by the time emit returns.
    EXPECT_EQ(barColour(), light.mantle.rgb());
    for (QMenu* menu : menus) {
        EXPECT_EQ(menu->palette().color(QPalette::WindowText), QColor(light.text));
        // Menus are filled with base, while the bar behind their titles uses mantle.
        EXPECT_EQ(menu->palette().color(QPalette::Window), QColor(light.base));
    }
}
