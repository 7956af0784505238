// Runs inside its own session bus (dbus-run-session). The delegate is the real program's;
// another process sends the notice the way any family program would.
#include "TempDir.h"
#include "containers/app/ContainersAppDelegate.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/MainWindow.h"

#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

namespace {

// Name and mode are left out, so the test also relies on a theme loading from its colours alone.
// The mantle is the colour that surface() samples.
QByteArray themeText(const char* mantle) {
    return QByteArray("mantle = ") + mantle +
           "\ncrust=000001\nbase=000003\nsurface0=000004\nsurface1=000005\noverlay=000006\n"
           "subtext=000007\ntext=000008\n";
}

// ARGB32 holds plain channels, not premultiplied ones, so the result is the theme colour with the
// window's opacity as its alpha.
QColor surface(FlippedView* root) {
    return root->grab().toImage().convertToFormat(QImage::Format_ARGB32).pixelColor(5, 5);
}

// Returns once dbus-send has ended, which does not mean that the delegate has handled the signal.
// A failed ASSERT leaves only this function, and the caller goes on to its own wait.
void sendNotice() {
    ASSERT_EQ(QProcess::execute(QStringLiteral("dbus-send"),
                                {"--session", "--type=signal", "/dev/tovra", "dev.tovra.settingsChanged"}),
              0);
}

} // namespace

TEST(SettingsAcrossApps, RunningProgramReloadsAndRecolours) {
    ASSERT_TRUE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) << "run under dbus-run-session";
    TempDir settings, state;
    ScopedEnv config("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    ScopedEnv xdg("XDG_STATE_HOME", state.path().toUtf8());
    ScopedEnv test("TOVRA_CONTAINERS_TEST", "1");
    settings.write("themes/first.theme", themeText("0000aa"));
    settings.write("themes/second.theme", themeText("00aa00"));
    settings.write("settings.json", R"({"theme":"first","windowOpacity":1})");

    // Built after the variables and files above, since launching reads the first settings from
    // them.
    containers::ContainersAppDelegate delegate;
    delegate.setSelfCheckEnabled(false);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(Config::shared().configDidChangeName(), "TovraContainersConfigDidChange");
    EXPECT_EQ(surface(delegate.rootView()), QColor(0, 0, 0xaa));
    EXPECT_FALSE(delegate.window()->windowFlags().testFlag(Qt::FramelessWindowHint));

    settings.write("settings.json", R"({"theme":"second","windowOpacity":0.5,"hideTitleBars":true})");
    sendNotice();
    // Waiting runs the event loop, without which the D-Bus signal would not be handled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Config::shared().themeID == "second"; }, 5000));
    const QColor after = surface(delegate.rootView());
    // Green 170 at alpha 128 is stored as 85, and 85 * 255 / 128 gives back 169.
    EXPECT_NEAR(after.green(), 0xaa, 1); // premultiplied storage rounds
    EXPECT_EQ(after.red() + after.blue(), 0);
    // Half of 255 is 127.5, rounded up.
    EXPECT_EQ(after.alpha(), 128);
    EXPECT_TRUE(delegate.window()->windowFlags().testFlag(Qt::FramelessWindowHint));

    // A notice without a change still reloads: back to the first theme after another rewrite.
    settings.write("settings.json", R"({"theme":"first"})");
    sendNotice();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Config::shared().themeID == "first"; }, 5000));
    // The last file has no hideTitleBars, so the title bar returns: a missing key means its
    // default, not the previous value.
    EXPECT_FALSE(delegate.window()->windowFlags().testFlag(Qt::FramelessWindowHint));
}
