/*
 * Checks the drawn program icons by sampling single pixels: first the frame that both variants
 * share, then the parts that differ, and last the PNG files that the built programs write with
 * --render-icon. Sample points use the artwork's coordinates, which at() turns into image rows,
 * and near() decides whether a colour matches.
 */
#include "TempDir.h"
#include "shared/ui/AppIcon.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

namespace {

// The artwork's coordinates have their origin at the bottom left.
QColor at(const QImage& img, int x, int y) { return img.pixelColor(x, img.height() - 1 - y); }

// Alpha is compared too, so a transparent pixel cannot pass for an opaque dark one. The default
// tolerance leaves room for rounding where colours are blended.
bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QColor hex(const char* h) { return QColor(QLatin1String("#") + QLatin1String(h)); }

// Blends `top` onto an opaque background and returns an opaque colour. For base at 0.35 over blue
// the red channel is 0.35 * 30 + 0.65 * 137, about 100.
QColor over(const QColor& top, double alpha, const QColor& below) {
    return QColor::fromRgbF(top.redF() * alpha + below.redF() * (1 - alpha),
                            top.greenF() * alpha + below.greenF() * (1 - alpha),
                            top.blueF() * alpha + below.blueF() * (1 - alpha));
}

struct Sample {
    const char* what;
    int x, y;
    QColor expected;
};

// EXPECT rather than ASSERT, so one run reports each wrong point with its label and both colours.
void expectSamples(const QImage& img, const std::vector<Sample>& samples) {
    for (const Sample& s : samples)
        EXPECT_TRUE(near(at(img, s.x, s.y), s.expected))
            << s.what << " at " << s.x << "," << s.y << ": got " << at(img, s.x, s.y).name(QColor::HexArgb).toStdString()
            << " want " << s.expected.name(QColor::HexArgb).toStdString();
}

const QColor crust = hex("11111b"), base = hex("1e1e2e"), surface0 = hex("313244"), surface1 = hex("45475a"),
             blue = hex("89b4fa"), mauve = hex("cba6f7"), green = hex("a6e3a1");

} // namespace

TEST(AppIcon, CommonFrame) {
    for (auto variant : {AppIcon::Variant::containers, AppIcon::Variant::machines}) {
        const QImage img = AppIcon::image(variant);
        ASSERT_EQ(img.size(), QSize(1024, 1024));
        ASSERT_TRUE(img.hasAlphaChannel());
        expectSamples(img, {
            {"corner", 0, 0, Qt::transparent},
            {"corner", 1023, 1023, Qt::transparent},
            {"outside the rounded corner", 110, 110, Qt::transparent},
            {"crust square", 140, 512, crust},
            {"back window outline", 597, 683, surface1},
            {"back window outline, lower", 717, 187, surface1},
            {"back window inside", 717, 683, base},
            {"between the windows", 580, 512, crust},
            {"front window inside", 375, 215, base},
        });
        // The gradient frame runs from mauve at the upper left to blue at the lower right.
        const QColor upperLeft = at(img, 198, 800), lowerRight = at(img, 552, 224);
        // Mauve has red 203 and blue has 137, 66 apart; asking for 40 allows for points that lie a
        // little inside the ends of the gradient. The blue channels, 247 and 250, are nearly
        // equal, so the next check accepts a tie.
        EXPECT_GT(upperLeft.red(), lowerRight.red() + 40);
        EXPECT_LT(upperLeft.blue(), lowerRight.blue() + 1);
        // The tolerance is wide because these points need not show the pure end colours.
        EXPECT_TRUE(near(at(img, 200, 780), mauve, 40));
        EXPECT_TRUE(near(at(img, 550, 250), blue, 40));
    }
}

TEST(AppIcon, ContainerBarsAndSlots) {
    const QImage img = AppIcon::image(AppIcon::Variant::containers);
    const QColor slotOnBlue = over(base, 0.35, blue);
    // The labels put one slot at x 481 and the next candidate at 511, a step of 30. 481 is still
    // below the limit of 485 and 511 is not, so x 498 and beyond show the plain bar. Rows 316 and
    // 322 lie on either side of a slot's lower edge.
    expectSamples(img, {
        {"bar 0", 255, 360, blue},
        {"bar 1", 255, 510, mauve},
        {"bar 2", 255, 660, green},
        {"first slot", 276, 360, slotOnBlue},
        {"between slots", 291, 360, blue},
        {"last slot (x 481 < 485)", 486, 360, slotOnBlue},
        {"no slot at 511", 498, 360, blue},
        {"slot starts 18 above bar bottom", 276, 316, blue},
        {"slot body", 276, 322, slotOnBlue},
        {"bar 1 slot", 276, 510, over(base, 0.35, mauve)},
    });
}

TEST(AppIcon, ServerSlabsAndLights) {
    const QImage img = AppIcon::image(AppIcon::Variant::machines);
    expectSamples(img, {
        {"slab 0", 270, 360, surface0},
        {"light 0", 446, 360, blue},
        {"light 1", 446, 510, blue},
        {"light 2", 446, 660, green},
        {"right of light", 485, 360, surface0},
        {"below slab 0", 300, 305, base},
    });
}

TEST(AppIcon, RenderModeWritesPngAndToleratesUnwritablePaths) {
    TempDir dir;
    // The render mode must work on a machine without any display.
    ScopedEnv noPlatform("QT_QPA_PLATFORM", "xcb");
    // With xcb requested and no display, an ordinary GUI start fails, so exit code 0 below shows
    // that rendering needs no display.
    ScopedEnv noDisplay("DISPLAY", "");
    for (const char* program : {"TovraContainers", "TovraMachines"}) {
        const QString exe = QStringLiteral(TOVRA_BINARY_DIR "/bin/") + QLatin1String(program);
        const QString png = dir.filePath(QLatin1String(program) + ".png");
        EXPECT_EQ(QProcess::execute(exe, {"--render-icon", png}), 0);
        QImage img(png);
        ASSERT_FALSE(img.isNull()) << program;
        EXPECT_EQ(img.size(), QSize(1024, 1024));
        EXPECT_TRUE(img.hasAlphaChannel());

        const QString bad = dir.filePath("missing/folder/icon.png");
        // A failed write still ends with 0 and does not create the folder, so a caller must look
        // for the file instead of relying on the exit code.
        EXPECT_EQ(QProcess::execute(exe, {"--render-icon", bad}), 0);
        EXPECT_FALSE(QFile::exists(bad));
    }
    // One point from each variant's own test shows that each program wrote its own icon and not
    // the other's.
    const QImage containers(dir.filePath("TovraContainers.png")), machines(dir.filePath("TovraMachines.png"));
    EXPECT_TRUE(near(at(containers, 255, 660), green));
    EXPECT_TRUE(near(at(machines, 270, 360), surface0));
}
