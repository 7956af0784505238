/*
 * Checks the text, button states and colours that VMRowContent derives for one machine's row, with
 * no widget or window involved. Each test walks a table of cases: it builds an input around the
 * shared record, passes it to VMRowContent::make, and compares the resulting strings and buttons
 * with literals. Colours come from a second step, colors(), which takes the palette and the
 * selected and hovering flags, so one content can be checked under several looks. The cases share
 * no mutable state and can be reordered or extended freely.
 */
#include "machines/app/VMRowContent.h"
#include "shared/core/Palette.h"

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::machines;
using Kind = VMState::Kind;

namespace {

// The CPU count, disk size and user set here reappear in the expected strings below ("2 CPU", "20
// GiB disk", "ada@…"), so changing one means changing those literals too. Only memory and image
// vary between cases.
VMConfig record(int memoryMB = 4096, const QString& image = u"debian-13"_qs) {
    VMConfig c;
    c.id = u"dev"_qs;
    c.name = u"Dev"_qs;
    c.cpus = 2;
    c.memoryMB = memoryMB;
    c.diskGB = 20;
    c.image = image;
    c.user = u"ada"_qs;
    return c;
}

// Takes the colour by value, so the palette's own entry keeps its alpha. QColor equality is exact,
// so an expected colour must carry the same alpha as the one the row computes.
QColor alpha(QColor color, qreal a) {
    color.setAlphaF(float(a));
    return color;
}

} // namespace

// Memory below 1024 MB stays in MiB, and larger sizes are divided by 1024: 1536 gives "1.5 GiB"
// and 4096 gives "4 GiB" without a decimal. An image id the catalogue doesn't know is shown as it
// stands.
TEST(VMRowContent, DetailLineNamesTheImageAndSizes) {
    const struct {
        int memoryMB;
        const char* image;
        const char* detail;
    } cases[] = {
        {4096, "debian-13", "Debian 13 (trixie) · 2 CPU · 4 GiB RAM · 20 GiB disk"},
        {512, "debian-13", "Debian 13 (trixie) · 2 CPU · 512 MiB RAM · 20 GiB disk"},
        {1536, "alpine", "Alpine Linux (latest) · 2 CPU · 1.5 GiB RAM · 20 GiB disk"}, // not cut to whole GiB
        {1024, "gentoo-2", "gentoo-2 · 2 CPU · 1 GiB RAM · 20 GiB disk"},            // not in the catalogue
    };
    for (const auto& c : cases) {
        const VMRowContent content =
            VMRowContent::make({record(c.memoryMB, QString::fromLatin1(c.image)), {}, {}, {}, {}});
        // The expected text holds "·", which takes two bytes in UTF-8; fromLatin1 would turn it
        // into two characters and the comparison would fail.
        EXPECT_EQ(content.detail, QString::fromUtf8(c.detail));
        EXPECT_EQ(content.name, u"Dev"_qs);
    }
}

TEST(VMRowContent, StateTextsButtonsAndDotFollowTheState) {
    const Palette& p = Palette::mocha();
    const struct {
        VMState state;
        // Empty means no running time is known, and the text is then plain "Running". With a
        // value, 12 gives "12s" and 90 gives "1m", dropping the odd seconds. The stopping and
        // paused cases carry 300 to show that the time is left out there.
        std::optional<double> seconds;
        // Shown, with the user in front, only while running. The stopping and paused cases pass an
        // address and still expect an empty text; a running machine without one shows "waiting for
        // IP…".
        const char* address;
        const char* stateText;
        const char* toolTip;
        const char* addressText;
        const char* symbol;
        const char* startStopTip;
        // SSH is enabled in every running case, even before an address is known; delete only in
        // the stopped and failed ones.
        bool sshEnabled, deleteEnabled;
        QColor dot;
    } cases[] = {
        {VMState::stopped(), {}, "", "Stopped", "", "", "play.fill", "Start", false, true, p.overlay},
        {VMState::starting(), {}, "", "Starting", "", "", "stop.fill", "Shut down", false, false, p.yellow},
        {VMState::running(), 90, "", "Running · 1m", "", "waiting for IP…", "stop.fill", "Shut down", true,
         false, p.green},
        {VMState::running(), 12, "127.0.0.1:40022", "Running · 12s", "", "ada@127.0.0.1:40022", "stop.fill",
         "Shut down", true, false, p.green},
        {VMState::running(),
         {},
         "192.168.64.5",
         "Running",
         "",
         "ada@192.168.64.5",
         "stop.fill",
         "Shut down",
         true,
         false,
         p.green},
        {VMState::stopping(), 300, "192.168.64.5", "Shutting down", "", "", "stop.fill", "Force off", false,
         false, p.yellow},
        {VMState::paused(u"disk full"_qs), 300, "127.0.0.1:40022", "Paused · disk full", "", "", "stop.fill",
         "Force off", false, false, p.yellow},
        {VMState::failed(u"disk.img: No such file or directory"_qs),
         {},
         "",
         "Error",
         "disk.img: No such file or directory",
         "",
         "play.fill",
         "Start",
         false,
         true,
         p.red},
    };
    for (const auto& c : cases) {
        const VMRowContent content =
            VMRowContent::make({record(), c.state, c.seconds, QString::fromLatin1(c.address), {}});
        // Added to the failure messages, because the loop would otherwise not tell which state's
        // case failed.
        const QString label = c.state.description();
        EXPECT_EQ(content.state, QString::fromUtf8(c.stateText)) << label.toStdString();
        EXPECT_EQ(content.stateToolTip, QString::fromUtf8(c.toolTip)) << label.toStdString();
        EXPECT_EQ(content.address, QString::fromUtf8(c.addressText)) << label.toStdString();
        EXPECT_EQ(content.buttons[0].symbol, QString::fromLatin1(c.symbol)) << label.toStdString();
        EXPECT_EQ(content.buttons[0].toolTip, QString::fromLatin1(c.startStopTip)) << label.toStdString();
        // Start/stop and console stay enabled in every state of the table; only the first button's
        // symbol and tip change, up to "Force off" for a stopping or paused machine.
        EXPECT_TRUE(content.buttons[0].enabled);
        EXPECT_TRUE(content.buttons[1].enabled);
        EXPECT_EQ(content.buttons[2].enabled, c.sshEnabled) << label.toStdString();
        EXPECT_EQ(content.buttons[3].enabled, c.deleteEnabled) << label.toStdString();

        const VMRowContent::Colors colors = content.colors(p, false, false);
        EXPECT_EQ(colors.dot, c.dot) << label.toStdString();
        // A disabled button is drawn in surface1, whatever colour it has when enabled.
        EXPECT_EQ(colors.buttons[3], c.deleteEnabled ? alpha(p.red, 0.85) : p.surface1)
            << label.toStdString();
        EXPECT_EQ(colors.buttons[2], c.sshEnabled ? p.subtext : p.surface1) << label.toStdString();
    }
    // The symbols and tips of the last three buttons are checked once, for a running machine,
    // rather than in each case above.
    const VMRowContent any = VMRowContent::make({record(), VMState::running(), {}, {}, {}});
    EXPECT_EQ(any.buttons[1].symbol, u"terminal"_qs);
    EXPECT_EQ(any.buttons[1].toolTip, u"Console (serial) — works without networking"_qs);
    EXPECT_EQ(any.buttons[2].symbol, u"key.horizontal"_qs);
    EXPECT_EQ(any.buttons[2].toolTip, u"SSH session in a new terminal tile"_qs);
    EXPECT_EQ(any.buttons[3].symbol, u"trash"_qs);
    EXPECT_EQ(any.buttons[3].toolTip, u"Delete"_qs);
}

TEST(VMRowContent, SelectionWinsOverHover) {
    const Palette& p = Palette::mocha();
    const VMRowContent content = VMRowContent::make({record(), {}, {}, {}, {}});
    const struct {
        bool selected, hovering;
        QColor background, border;
    } cases[] = {
        {false, false, Qt::transparent, p.surface0},
        {false, true, alpha(p.surface0, 0.6), p.surface0},
        {true, false, alpha(p.mauve, 0.18), alpha(p.mauve, 0.6)},
        {true, true, alpha(p.mauve, 0.18), alpha(p.mauve, 0.6)},
    };
    // The last two cases expect the same colours, so hovering adds nothing to a selected row. Text
    // colours are the same in all four combinations.
    for (const auto& c : cases) {
        const VMRowContent::Colors colors = content.colors(p, c.selected, c.hovering);
        EXPECT_EQ(colors.background, c.background);
        EXPECT_EQ(colors.border, c.border);
        EXPECT_EQ(colors.name, p.text);
        EXPECT_EQ(colors.detail, p.overlay);
        EXPECT_EQ(colors.state, p.subtext);
        EXPECT_EQ(colors.address, p.mauve);
    }
}

TEST(VMRowContent, ABootingMachineShowsItsStageAndItsTime) {
    const Palette& p = Palette::mocha();
    const struct {
        VMState state;
        // Holds the stage, the seconds spent in it, the usual seconds and the slow flag. The flag
        // alone brings the "slower than usual" note: 61 s against a usual 20 s with the flag off
        // gets no note, tool tip or yellow text.
        BootProgress boot;
        const char* stateText;
        const char* toolTip;
        // The dot is yellow throughout, even when the state is already running, since the boot
        // isn't over; the state text turns yellow only for a slow stage.
        QColor dot, stateColor;
    } cases[] = {
        {VMState::starting(), {BootStage::firmware, 2, 15, false}, "Starting · firmware · 2 s", "", p.yellow,
         p.subtext},
        {VMState::running(), {BootStage::cloudInitNetwork, 34.9, 30, false}, "Starting · cloud-init · 34 s", "",
         p.yellow, p.subtext},
        {VMState::running(),
         {BootStage::cloudInitFinal, 130, 40, true},
         "Starting · cloud-init · 2 min 10 s · slower than usual",
         "cloud-init (final) usually takes 40 s on this machine and has taken 2 min 10 s. The console button "
         "shows what the machine is printing.",
         p.yellow,
         p.yellow},
        {VMState::running(), {BootStage::systemStart, 61, 20, false}, "Starting · system start · 1 min 1 s", "",
         p.yellow, p.subtext},
    };
    for (const auto& c : cases) {
        // The 40 s of running time must not show up: the text counts the stage's own seconds
        // instead, cut to whole ones, so 34.9 reads "34 s" and 130 reads "2 min 10 s".
        VMRowContent::Input input{record(), c.state, 40, {}, {}};
        input.boot = c.boot;
        const VMRowContent content = VMRowContent::make(input);
        EXPECT_EQ(content.state, QString::fromUtf8(c.stateText));
        EXPECT_EQ(content.stateToolTip, QString::fromUtf8(c.toolTip)) << c.stateText;
        const VMRowContent::Colors colors = content.colors(p, false, false);
        EXPECT_EQ(colors.dot, c.dot) << c.stateText;
        EXPECT_EQ(colors.state, c.stateColor) << c.stateText;
        // The console is one click away whatever the boot does.
        EXPECT_TRUE(content.buttons[VMRowContent::console].enabled);
    }
    // A boot the runtime still follows does not outlive the run.
    VMRowContent::Input stopping{record(), VMState::stopping(), 40, {}, {}};
    // The slow flag is set on purpose: if the boot still counted while stopping, its stage and
    // note would appear in the state text.
    stopping.boot = BootProgress{BootStage::kernel, 3, 20, true};
    EXPECT_EQ(VMRowContent::make(stopping).state, u"Shutting down"_qs);
}
