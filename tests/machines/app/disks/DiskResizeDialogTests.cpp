// "Resize Disk…" as its user types into it: the size it applies is the one it shows.
#include "TempDir.h"
#include "machines/app/disks/DiskResizeDialog.h"

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::machines;

namespace {

VMConfig twentyGB() {
    VMConfig config;
    config.id = u"box"_qs;
    config.name = u"Box"_qs;
    config.diskGB = 20;
    return config;
}

} // namespace

// Typed 10 on a 20 GiB disk and pressed Resize: the spin box put its default back and the disk grew
// to 30 GiB. A size the disk cannot take disables Resize and says why; Return then does nothing.
TEST(DiskResizeDialog, AppliesExactlyTheSizeShownAndRefusesOneItCannotTake) {
    test::TempDir vms;
    test::ScopedEnv env("TOVRA_VMS_DIR", vms.path().toUtf8());
    const struct {
        const char* typed;
        std::optional<int> applied; // none: Resize is disabled and the line says why
        const char* says;           // the start of the line under the field
    } cases[] = {
        {"10", std::nullopt, "The disk has 20 GiB now: type a larger size"},
        {"20", std::nullopt, "The disk has 20 GiB now: type a larger size"},
        {"", std::nullopt, "Type the new size in GiB."},
        {"21", 21, ""},
        {"35", 35, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        DiskResizeDialog dialog(twentyGB());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QSpinBox* field = dialog.sizeField();
        EXPECT_EQ(field->text(), u"30 GiB"_qs); // proposed, the number selected
        // The user empties the field and types.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, QString::fromLatin1(c.typed));
        ASSERT_EQ(field->cleanText(), QString::fromLatin1(c.typed)) << field->text().toStdString();
        EXPECT_EQ(dialog.resizeButton()->isEnabled(), c.applied.has_value());
        if (*c.says) {
            EXPECT_TRUE(dialog.spaceLine()->text().startsWith(QString::fromUtf8(c.says)))
                << dialog.spaceLine()->text().toStdString();
        }
        // Return, then a click on Resize: either applies the size shown, or nothing happens.
        QTest::keyClick(field, Qt::Key_Return);
        if (!c.applied) {
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(dialog.result(), 0);
            EXPECT_EQ(field->cleanText(), QString::fromLatin1(c.typed)) << "the typed number stays as typed";
            QTest::mouseClick(dialog.resizeButton(), Qt::LeftButton);
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(dialog.shownSizeGB(), std::nullopt);
            continue;
        }
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
        EXPECT_EQ(dialog.shownSizeGB(), c.applied);
    }
}
