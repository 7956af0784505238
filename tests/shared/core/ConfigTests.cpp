/*
 * Checks where the settings folder is found and what loading it does to the shared Config object,
 * for good, broken and absent input. The tests build temporary folders for settings and themes,
 * point the environment variable and the working directory at them, then call load() and read the
 * fields back. Config::shared() lives on between tests, so the theme fields are set to known
 * values before loading.
 */
#include "TempDir.h"
#include "shared/core/Config.h"
#include "shared/core/ThemeLibrary.h"

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

namespace {

// Writes all eight roles a theme needs and varies only mantle, so that one colour tells which
// theme file was loaded.
QByteArray themeText(const char* mantle) {
    return QByteArray("mantle = ") + mantle +
           "\ncrust=000001\nbase=000003\nsurface0=000004\nsurface1=000005\noverlay=000006\n"
           "subtext=000007\ntext=000008\n";
}

// Member order matters. The folders are built before the guards that use their paths, and
// destroyed after them, since members go in reverse order.
struct Settings {
    TempDir checkout, settings;
    ScopedEnv env{"TOVRA_CONFIG_DIR", settings.path().toUtf8()};
    ScopedCwd cwd{checkout.path()};

    Settings() {
        checkout.write("Resources/Themes/catppuccin-mocha-blue-contrast.theme", themeText("0000aa"));
        checkout.write("Resources/Themes/other.theme", themeText("0000bb"));
        // This id differs from the default theme's, catppuccin-mocha-blue-contrast, so a load()
        // that leaves the theme untouched fails the table below.
        Config::shared().themeID = QStringLiteral("catppuccin-mocha");
        Config::shared().palette = Palette::mocha();
    }
};

} // namespace

TEST(Config, DirectoryRule) {
    {
        ScopedEnv env("TOVRA_CONFIG_DIR", "/tmp/somewhere");
        EXPECT_EQ(Config::directory(), "/tmp/somewhere");
    }
    {
        TempDir cwd;
        ScopedCwd in(cwd.path());
        // A relative value is resolved against the working directory, so the result is still an
        // absolute path.
        ScopedEnv env("TOVRA_CONFIG_DIR", "rel/dir");
        EXPECT_EQ(Config::directory(), QDir(cwd.path()).filePath("rel/dir"));
    }
    ScopedEnv unset("TOVRA_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(Config::directory(), QDir::home().filePath(".config/tovra"));
}

// Options fall back one by one: a wrong-typed value counts as absent, then the older kitty key is
// tried, then the default. With windowOpacity "0.4" as a string and kittyOpacity 0.6 the result is
// 0.6; without the second key it is 0.9. Numbers out of range are clamped, not rejected: 0.1 gives
// 0.3 and 2 gives 1.0.
TEST(Config, LoadTable) {
    struct Case {
        const char* what;
        const char* json; // nullptr: no settings file
        bool hide;
        double opacity;
        const char* themeID;
    } cases[] = {
        {"no file", nullptr, false, 0.9, "catppuccin-mocha-blue-contrast"},
        {"not an object", "[1,2]", false, 0.9, "catppuccin-mocha-blue-contrast"},
        {"malformed", "{\"theme\": ", false, 0.9, "catppuccin-mocha-blue-contrast"},
        {"named theme", R"({"theme":"other"})", false, 0.9, "other"},
        {"unknown theme falls back", R"({"theme":"nope","hideTitleBars":true})", true, 0.9,
         "catppuccin-mocha-blue-contrast"},
        {"theme of the wrong type", R"({"theme":42})", false, 0.9, "catppuccin-mocha-blue-contrast"},
        {"first titlebar key wins", R"({"hideTitleBars":false,"kittyHideTitlebar":true})", false, 0.9,
         "catppuccin-mocha-blue-contrast"},
        {"wrong-typed first key falls back", R"({"hideTitleBars":"yes","kittyHideTitlebar":true})", true, 0.9,
         "catppuccin-mocha-blue-contrast"},
        {"opacity clamped low", R"({"windowOpacity":0.1})", false, 0.3, "catppuccin-mocha-blue-contrast"},
        {"opacity clamped high", R"({"windowOpacity":2})", false, 1.0, "catppuccin-mocha-blue-contrast"},
        {"kitty opacity alone", R"({"kittyOpacity":0.5})", false, 0.5, "catppuccin-mocha-blue-contrast"},
        {"string opacity falls back", R"({"windowOpacity":"0.4","kittyOpacity":0.6})", false, 0.6,
         "catppuccin-mocha-blue-contrast"},
        {"string opacity alone", R"({"windowOpacity":"0.4"})", false, 0.9, "catppuccin-mocha-blue-contrast"},
        {"first opacity wins", R"({"windowOpacity":0.7,"kittyOpacity":0.5})", false, 0.7,
         "catppuccin-mocha-blue-contrast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh folders for each row, so a settings.json from an earlier case can't leak into "no
        // file".
        Settings s;
        if (c.json) s.settings.write("settings.json", c.json);
        Config::shared().load();
        EXPECT_EQ(Config::shared().hideTitlebar, c.hide);
        EXPECT_DOUBLE_EQ(Config::shared().windowOpacity, c.opacity);
        EXPECT_EQ(Config::shared().themeID, QLatin1String(c.themeID));
        // The two theme files differ in mantle, so a right id paired with the wrong palette is
        // caught here.
        EXPECT_EQ(Config::shared().palette, ThemeLibrary::theme(QString::fromLatin1(c.themeID))->palette);
    }
}

TEST(Config, UserThemeInSettingsFolderAndReloadAfterDeletion) {
    Settings s;
    s.settings.write("themes/mine.theme", themeText("123456"));
    s.settings.write("settings.json", R"({"theme":"mine","hideTitleBars":true,"windowOpacity":0.5})");
    Config::shared().load();
    EXPECT_EQ(Config::shared().themeID, "mine");
    EXPECT_EQ(Config::shared().palette.mantle, Color(0x12, 0x34, 0x56));

    // No file and no default theme any more: options reset, the palette stays.
    QFile::remove(s.settings.filePath("settings.json"));
    // other.theme is still there, but load() must not pick it as a substitute: with neither a
    // named nor a default theme, the last id and palette stay.
    QFile::remove(s.checkout.filePath("Resources/Themes/catppuccin-mocha-blue-contrast.theme"));
    Config::shared().load();
    EXPECT_FALSE(Config::shared().hideTitlebar);
    EXPECT_DOUBLE_EQ(Config::shared().windowOpacity, 0.9);
    EXPECT_EQ(Config::shared().themeID, "mine");
    EXPECT_EQ(Config::shared().palette.mantle, Color(0x12, 0x34, 0x56));
}

TEST(Config, NoThemesAtAllKeepsTheInitialPalette) {
    TempDir empty;
    ScopedEnv env("TOVRA_CONFIG_DIR", empty.path().toUtf8());
    ScopedCwd cwd(empty.path());
    Config::shared().themeID = QStringLiteral("catppuccin-mocha");
    Config::shared().palette = Palette::mocha();
    // The opacity shows that load() still applies the remaining settings when it finds no theme.
    empty.write("settings.json", R"({"windowOpacity":0.35})");
    Config::shared().load();
    EXPECT_EQ(Config::shared().themeID, "catppuccin-mocha");
    EXPECT_EQ(Config::shared().palette, Palette::mocha());
    EXPECT_DOUBLE_EQ(Config::shared().windowOpacity, 0.35);
}
