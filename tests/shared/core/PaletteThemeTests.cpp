/*
 * Checks how colours, palettes and theme files are read from text. Colour parsing comes first,
 * then the palette that fills gaps from Mocha, then Theme::parse(), which depends on both: it
 * splits lines, reads key=value pairs and rejects text without eight valid basic roles. Theme rows
 * start from one minimal valid text and change a little of it, so a failure points at one rule.
 */
#include "shared/core/Theme.h"

#include <gtest/gtest.h>

using namespace tovra;

namespace {

// Alpha is always printed, so a six-digit colour shows up with ff at the end. A plain Color
// converts to the optional, which lets palette fields be passed directly.
QString rgba(const std::optional<Color>& c) {
    if (!c) return QStringLiteral("none");
    return QString::asprintf("%02x%02x%02x%02x", c->red, c->green, c->blue, c->alpha);
}

// Eight valid roles: the least a theme file needs.
const QString kEight = QStringLiteral(
    "crust=000001\nmantle=000002\nbase=000003\nsurface0=000004\n"
    "surface1=000005\noverlay=000006\nsubtext=000007\ntext=000008\n");

} // namespace

TEST(HexColor, Table) {
    // Valid input is six or eight hex digits in either case, with at most one leading #. Spaces
    // and tabs are trimmed at the ends but not inside, so "cb a6f7" is refused.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"cba6f7", "cba6f7ff"},   {"#cba6f7", "cba6f7ff"},   {"CBA6F7", "cba6f7ff"},
        {" \tcba6f7\t ", "cba6f7ff"}, {"f38ba880", "f38ba880"}, {"f38ba", "none"},
        {"f38ba8801", "none"},    {"##cba6f7", "none"},      {"cba6fg", "none"},
        {"", "none"},             {"#", "none"},             {"cb a6f7", "none"},
        {"\ncba6f7", "none"}, // only spaces and tabs are trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(rgba(Color::fromHex(QString::fromUtf8(c.text))), QLatin1String(c.expected)) << c.text;
}

TEST(Palette, MochaRolesAndMissingRolesFallBack) {
    // The number of roles and the two ends of the list are pinned, so adding or reordering roles
    // must be matched here.
    ASSERT_EQ(Palette::roles().size(), 19);
    EXPECT_EQ(Palette::roles().first(), "crust");
    EXPECT_EQ(Palette::roles().last(), "pink");
    EXPECT_EQ(rgba(Palette::mocha().mantle), "181825ff");
    EXPECT_EQ(rgba(Palette::mocha().pink), "f5c2e7ff");
    EXPECT_FALSE(Palette::mocha().isLight);

    // The unknown role is ignored without an error, and roles left out, such as blue, come from
    // Mocha.
    const Palette p({{QStringLiteral("red"), Color(1, 2, 3)}, {QStringLiteral("nonsense"), Color(9, 9, 9)}},
                    true);
    EXPECT_EQ(p.red, Color(1, 2, 3));
    EXPECT_EQ(p.blue, Palette::mocha().blue);
    EXPECT_TRUE(p.isLight);
}

TEST(ThemeParse, LineBreaksAllSplitLines) {
    const char16_t* breaks[] = {u"\n", u"\r", u"\r\n", u"\v", u"\f", u"\u0085", u"\u2028", u"\u2029"};
    for (const char16_t* br : breaks) {
        QString text = kEight;
        // If a break were not recognised, the eight roles would run together on one line and
        // parsing would fail. For "\r\n" it makes no difference whether it counts as one break or
        // two, since blank lines are skipped.
        text.replace(u'\n', QString::fromUtf16(br));
        text += QStringLiteral("name = Split") + QString::fromUtf16(br) + QStringLiteral("mode=light");
        auto theme = Theme::parse(QStringLiteral("t"), text);
        // The separator is printed in hex because it would be invisible in the failure message.
        ASSERT_TRUE(theme) << QString::fromUtf16(br).toUtf8().toHex().constData();
        EXPECT_EQ(theme->name, "Split");
        EXPECT_TRUE(theme->palette.isLight);
        EXPECT_EQ(rgba(theme->palette.text), "000008ff");
    }
}

TEST(ThemeParse, Table) {
    struct Case {
        const char* what;
        QString text;
        bool isTheme;
        std::function<void(const Theme&)> check;
    };
    // The rejected rows each spoil one role of kEight, which leaves seven and so no theme. kEight
    // ends with a line break, so text appended to it starts on a line of its own.
    const std::vector<Case> cases{
        {"exactly eight roles; the rest are Mocha", kEight, true,
         [](const Theme& t) {
             EXPECT_EQ(t.palette.crust, Color(0, 0, 1));
             EXPECT_EQ(t.palette.red, Palette::mocha().red);
             EXPECT_EQ(t.name, "theme-id"); // no name line: the id
             EXPECT_FALSE(t.palette.isLight);
         }},
        {"seven roles are not a theme", QString(kEight).remove(QStringLiteral("text=000008\n")), false, {}},
        {"a leading # in a value is a comment that empties it",
         QString(kEight).replace(QStringLiteral("base=000003"), QStringLiteral("base = #000003")), false, {}},
        {"invalid colour values count as missing",
         QString(kEight).replace(QStringLiteral("base=000003"), QStringLiteral("base=00003")), false, {}},
        {"eight-digit colours carry alpha; later lines replace earlier ones",
         kEight + QStringLiteral("red = f38ba880\nred=f38ba880\nblue=111111\nblue=222222"), true,
         [](const Theme& t) {
             EXPECT_EQ(rgba(t.palette.red), "f38ba880");
             // The second blue line replaces the first, and its six digits get full alpha.
             EXPECT_EQ(rgba(t.palette.blue), "222222ff");
         }},
        {"keys are case-insensitive, values keep their case",
         QStringLiteral("CRUST=000001\nMantle=000002\nbase=000003\nsurface0=000004\nsurface1=000005\n"
                        "overlay=000006\nsubtext=000007\nText=000008\nName=My Theme=2\nMODE=Light\nfont = Inter Bold"),
         true,
         [](const Theme& t) {
             // Only the first = splits the line, so the value keeps the second one.
             EXPECT_EQ(t.name, "My Theme=2");
             EXPECT_TRUE(t.palette.isLight);
             EXPECT_EQ(t.font, QStringLiteral("Inter Bold"));
         }},
        {"mode lite is dark; extras parsed",
         kEight + QStringLiteral("mode=lite\nterminal_alpha = 0.85\nborder=#89b4fa\nmono=Fira\nterminal=kitty-x\nzzz=1"),
         true,
         [](const Theme& t) {
             // Any mode other than light, in whatever case, must leave the theme dark; "lite" is
             // not taken as a near match.
             EXPECT_FALSE(t.palette.isLight);
             EXPECT_EQ(t.terminalAlpha, 0.85);
             // "#" starts a comment even here, so the border is empty and absent.
             EXPECT_FALSE(t.border.has_value());
             EXPECT_EQ(t.mono, QStringLiteral("Fira"));
             EXPECT_EQ(t.terminal, QStringLiteral("kitty-x"));
         }},
        {"terminal_alpha must be a whole number; border without #",
         kEight + QStringLiteral("terminal_alpha=85%\nborder=89b4fa"), true,
         [](const Theme& t) {
             // The whole value has to be a number: "85%" is dropped, not read as 85. A bad
             // optional value does not reject the theme.
             EXPECT_FALSE(t.terminalAlpha.has_value());
             EXPECT_EQ(rgba(t.border), "89b4faff");
         }},
        {"lines without = and empty keys or values are ignored",
         kEight + QStringLiteral("just words\n=red\nred=\n  \t \nname= \t"), true,
         [](const Theme& t) {
             // "red=" is skipped like a missing line, so the role falls back to Mocha instead of
             // becoming empty.
             EXPECT_EQ(t.palette.red, Palette::mocha().red);
             EXPECT_EQ(t.name, "theme-id");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto theme = Theme::parse(QStringLiteral("theme-id"), c.text);
        // A mismatch ends the whole test, so later rows don't run. It also protects the call
        // below: rejected rows carry an empty check, and calling an empty std::function throws.
        ASSERT_EQ(theme.has_value(), c.isTheme);
        if (theme) {
            EXPECT_EQ(theme->id, "theme-id");
            c.check(*theme);
        }
    }
}
