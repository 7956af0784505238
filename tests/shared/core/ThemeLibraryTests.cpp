/*
 * Checks how theme files from a shipped folder and from the user's settings folder are merged,
 * sorted, looked up by id and cached. Each test points the working directory and TOVRA_CONFIG_DIR
 * at folders of its own choice. The library's list outlives a single test, so a test calls
 * all(true) to read the new folders before it looks up a theme.
 */
#include "TempDir.h"
#include "shared/core/ThemeLibrary.h"

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

namespace {

// The mantle colour is a parameter so that two files with the same id can be told apart by the
// palette that wins.
QByteArray themeText(const char* name, const char* mode, const char* mantle = "181825") {
    return QByteArray("name = ") + name + "\nmode = " + mode + "\nmantle = " + mantle +
           "\ncrust=000001\nbase=000003\nsurface0=000004\nsurface1=000005\noverlay=000006\n"
           "subtext=000007\ntext=000008\n";
}

QStringList ids(const QList<Theme>& themes) {
    QStringList out;
    for (const Theme& t : themes) out << t.id;
    return out;
}

// A checkout-like folder (Resources/Themes) as the current directory, and a settings folder.
struct Library {
    // The folders are declared before the two guards because the guards' initialisers read their
    // paths. Destruction runs in reverse, so the guards end while both folders still exist.
    TempDir checkout, settings;
    ScopedEnv env{"TOVRA_CONFIG_DIR", settings.path().toUtf8()};
    ScopedCwd cwd{checkout.path()};

    void shipped(const QString& file, const QByteArray& text) { checkout.write("Resources/Themes/" + file, text); }
    void user(const QString& file, const QByteArray& text) { settings.write("themes/" + file, text); }
};

} // namespace

TEST(ThemeLibrary, UserThemeOverridesShippedAndSortsDarkFirstByLowerCaseName) {
    Library lib;
    lib.shipped("zeta.theme", themeText("Zeta", "dark"));
    lib.shipped("beta.theme", themeText("Beta", "light"));
    lib.shipped("alpha.theme", themeText("alpha", "dark", "111111"));
    lib.user("alpha.theme", themeText("alpha", "dark", "222222"));
    lib.shipped("Dark.THEME", themeText("Upper", "dark")); // extension is case-sensitive
    lib.shipped("notes.txt", themeText("Txt", "dark"));
    lib.shipped("sub/nested.theme", themeText("Nested", "dark")); // sub-folders are not searched
    // Nearly all colours are missing, so this file gives no theme and "broken" is absent from the
    // list below.
    lib.shipped("broken.theme", "mantle=181825\n");

    const QList<Theme>& themes = ThemeLibrary::all(true);
    // beta is last because it is the only light theme. Among the dark ones a plain byte comparison
    // would put "Zeta" before "alpha"; comparing in lower case turns that round.
    EXPECT_EQ(ids(themes), QStringList({"alpha", "zeta", "beta"}));
    EXPECT_EQ(ThemeLibrary::theme(QStringLiteral("alpha"))->palette.mantle, Color(0x22, 0x22, 0x22));
    EXPECT_FALSE(ThemeLibrary::theme(QStringLiteral("Alpha")));
    EXPECT_FALSE(ThemeLibrary::theme(std::nullopt));
    EXPECT_EQ(ThemeLibrary::bundledDirectory(), QDir(lib.checkout.path()).filePath("Resources/Themes"));
}

TEST(ThemeLibrary, BrokenUserFileKeepsShippedTheme) {
    Library lib;
    lib.shipped("catppuccin-mocha-blue-contrast.theme", themeText("Shipped", "dark", "123456"));
    // Same id as the shipped file but most colours are missing: a user file overrides only if it
    // parses.
    lib.user("catppuccin-mocha-blue-contrast.theme", "crust=000000\nmantle=000000\n");
    ThemeLibrary::all(true);
    auto theme = ThemeLibrary::theme(QStringLiteral("catppuccin-mocha-blue-contrast"));
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->name, "Shipped");
}

TEST(ThemeLibrary, CacheIsKeptUntilReload) {
    Library lib;
    lib.shipped("one.theme", themeText("One", "dark"));
    EXPECT_EQ(ids(ThemeLibrary::all(true)), QStringList({"one"}));
    lib.user("two.theme", themeText("Two", "dark"));
    // two.theme is already on disk, but without the reload flag neither the list nor the lookup by
    // id sees it.
    EXPECT_EQ(ids(ThemeLibrary::all()), QStringList({"one"}));
    EXPECT_FALSE(ThemeLibrary::theme(QStringLiteral("two")));
    EXPECT_EQ(ids(ThemeLibrary::all(true)), QStringList({"one", "two"}));
}

TEST(ThemeLibrary, NoFoldersMeansNoThemes) {
    Library lib;
    EXPECT_FALSE(ThemeLibrary::bundledDirectory());
    EXPECT_TRUE(ThemeLibrary::all(true).isEmpty());
    EXPECT_FALSE(ThemeLibrary::theme(QStringLiteral("catppuccin-mocha")));
}

TEST(ThemeLibrary, ShippedThemesOfTheCheckoutParse) {
    ScopedCwd cwd(QStringLiteral(TOVRA_SOURCE_DIR));
    TempDir settings;
    ScopedEnv env("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    const QStringList found = ids(ThemeLibrary::all(true));
    for (const char* id : {"catppuccin-mocha-blue-contrast", "catppuccin-mocha", "catppuccin-macchiato",
                           "catppuccin-frappe", "catppuccin-latte"})
        EXPECT_TRUE(found.contains(QLatin1String(id))) << id;
    EXPECT_TRUE(ThemeLibrary::theme(QStringLiteral("catppuccin-latte"))->palette.isLight);
    // The mocha palette exists both in code and as a shipped file. This fails when only one of
    // them is edited.
    EXPECT_EQ(ThemeLibrary::theme(QStringLiteral("catppuccin-mocha"))->palette, Palette::mocha());
}
