#include "machines/app/MachinesLayout.h"
#include "machines/app/VMRowGeometry.h"
#include "machines/app/form/NewVMFormLayout.h"

#include <gtest/gtest.h>

using namespace tovra::machines;

// The column is the width less 40, held to 380 through 1000, and starts at half the leftover width
// in whole pixels: 419 leaves 39, so x is 19, and 300 leaves -80, so x is -40.
TEST(MachinesLayout, ColumnStaysBetween380And1000AndCentres) {
    const struct {
        int width;
        int column;
        int x;
    } cases[] = {
        {380, 380, 0},    // below 420 the column keeps 380 and starts at the edge or left of it
        {400, 380, 10},
        {419, 380, 19},
        {920, 880, 20},
        {1040, 1000, 20},
        {1600, 1000, 300}, // centred
        {300, 380, -40},
    };
    for (const auto& c : cases) {
        MachinesLayout::Input in;
        in.width = c.width;
        in.height = 560;
        in.heading = {120, 30};
        in.newButton = {90, 28};
        in.viewportWidth = c.width;
        const MachinesLayout::Frames f = MachinesLayout::compute(in);
        EXPECT_EQ(f.columnWidth, c.column) << c.width;
        EXPECT_EQ(f.columnX, c.x) << c.width;
        EXPECT_EQ(f.heading, QRect(c.x, 22, 120, 30)) << c.width;
        // The button ends at the column's right edge and shares its bottom, 52, with the heading.
        EXPECT_EQ(f.newButton, QRect(c.x + c.column - 90, 24, 90, 28)) << c.width;
        EXPECT_EQ(f.summary, QRect(c.x, 54, c.column, 18)) << c.width;
        EXPECT_EQ(f.empty, QRect(c.x, 86 + 6, c.column, 54)) << c.width;
        EXPECT_EQ(f.doc, QRect(0, 0, c.width, 86 + 70)) << c.width;
    }
}

// The form takes 172 plus a gap of 14, each row 52 plus 4. With the form and two rows, the rows
// start at 86 + 186 = 272 and 328, the stack ends at 384, the label sits at 390 and the document
// is 454 high.
TEST(MachinesLayout, FormAndRowsStackBelowTheSummary) {
    const struct {
        bool form;
        int rows;
        int titlebar;
        QList<int> rowTops;
        int emptyTop;
        int docHeight;
    } cases[] = {
        {false, 0, 0, {}, 92, 156},
        {true, 0, 0, {}, 86 + 186 + 6, 86 + 186 + 70},
        {false, 3, 0, {86, 142, 198}, 86 + 168 + 6, 86 + 168 + 70},
        {true, 2, 0, {272, 328}, 272 + 112 + 6, 272 + 112 + 70},
        {false, 1, 28, {114}, 114 + 56 + 6, 114 + 56 + 70}, // the heading moves down by the title bar
    };
    for (const auto& c : cases) {
        MachinesLayout::Input in;
        in.width = 920;
        in.height = 560;
        in.titlebarInset = c.titlebar;
        in.heading = {120, 30};
        in.newButton = {90, 28};
        in.formVisible = c.form;
        in.rowCount = c.rows;
        // Narrower than the width, to show that only the document follows the viewport: the column
        // stays 880, not 865.
        in.viewportWidth = 905;
        const MachinesLayout::Frames f = MachinesLayout::compute(in);
        EXPECT_EQ(f.form, c.form ? QRect(20, 86 + c.titlebar, 880, 172) : QRect());
        // Stops the test before the loop can index past the end of the rows.
        ASSERT_EQ(f.rows.size(), c.rows);
        for (int i = 0; i < c.rows; ++i)
            EXPECT_EQ(f.rows[i], QRect(20, c.rowTops[i], 880, 52)) << i;
        EXPECT_EQ(f.empty.top(), c.emptyTop);
        EXPECT_EQ(f.doc, QRect(0, 0, 905, c.docHeight));
    }
}

// Name, state and address take 50, 20 and 30 percent of a, but name gets at least 180 and state at
// least 90. At 380 these use 270 of 210, so nothing is left for the address.
TEST(VMRowGeometry, ColumnsShareTheWidthBesideTheButtons) {
    const VMRowGeometry::TextHeights heights{18, 14, 16, 16};
    const struct {
        qreal width;
        qreal name, state, address; // column widths before the 10-point gap
    } cases[] = {
        // a = w - 32 - 126 - 12
        {880, 355, 142, 213},  // a = 710
        {380, 180, 90, 0},     // a = 210: both minimums, the address column gets nothing
        {1000, 415, 166, 249}, // a = 830
    };
    for (const auto& c : cases) {
        const VMRowGeometry g = VMRowGeometry::compute({c.width, 52}, 4, heights);
        EXPECT_EQ(g.dot, QRectF(14, 22, 8, 8));
        EXPECT_EQ(g.name, QRectF(32, 8, c.name - 10, 18)) << c.width;
        EXPECT_EQ(g.detail, QRectF(32, 52 - 14 - 8, c.name - 10, 14)) << c.width;
        EXPECT_EQ(g.state, QRectF(32 + c.name, 18, c.state - 10, 16)) << c.width;
        EXPECT_EQ(g.address.left(), 32 + c.name + c.state) << c.width;
        EXPECT_EQ(g.address.width(), std::max(c.address - 10, 0.0)) << c.width;
        ASSERT_EQ(g.buttons.size(), 4);
        // Buttons are 26 wide at a pitch of 30, so the fourth ends 10 before the row's right edge.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(g.buttons[i], QRectF(c.width - 126 + 30 * i, 13, 26, 26));
        EXPECT_EQ(g.buttonAt(g.buttons[2].center()), 2);
        EXPECT_EQ(g.buttonAt(QPointF(c.width - 126 + 27, 26)), -1); // the gap between two buttons
        EXPECT_EQ(g.buttonAt(QPointF(40, 26)), -1);
    }
}

// Long states ("Running · 36s · changes not saved", "Starting · system started") were cut in a fifth of
// the width even at 1 300 points while the address column had room to spare.
TEST(VMRowGeometry, StateTakesTheRoomItsTextNeedsAddressYieldingFirst) {
    const VMRowGeometry::TextHeights heights{18, 14, 16, 16};
    const struct {
        qreal width;
        qreal stateText, addressText;
        qreal name, state, address; // column widths before the 10-point gap
    } cases[] = {
        // a = w - 32 - 126 - 12
        {880, 100, 150, 355, 142, 213},   // a = 710: the state fits its fifth, nothing moves
        {880, 230, 150, 310, 240, 160},   // the address column gives its spare room (213 - 160), the name the rest
        {880, 300, 150, 240, 310, 160},   // the address keeps what its own text needs
        {880, 600, 150, 180, 530, 0},     // the name down to 180, then the address goes
        {1300, 240, 160, 565, 250, 315},  // a = 1130: the 226 fifth grows to the text from the spare room
        {600, 200, 150, 180, 210, 40},    // a = 430: address's spare, then name down to 180, then address
        {380, 200, 150, 180, 90, 0},      // a = 210: no room anywhere: the minimums stay
        {880, 200, 0, 355, 210, 145},     // no address yet (a stopped machine): all of it is spare
    };
    for (const auto& c : cases) {
        const VMRowGeometry g =
            VMRowGeometry::compute({c.width, 52}, 4, heights, {c.stateText, c.addressText});
        EXPECT_EQ(g.name.width(), c.name - 10) << c.width << " " << c.stateText;
        EXPECT_EQ(g.state, QRectF(32 + c.name, 18, c.state - 10, 16)) << c.width << " " << c.stateText;
        EXPECT_EQ(g.address.left(), 32 + c.name + c.state) << c.width << " " << c.stateText;
        EXPECT_EQ(g.address.width(), std::max(c.address - 10, 0.0)) << c.width << " " << c.stateText;
        EXPECT_EQ(g.buttons.first(), QRectF(c.width - 126, 13, 26, 26));
    }
}

TEST(NewVMFormLayout, TwoRowsOfControlsAndTheButtonsAtTheBottom) {
    NewVMFormLayout::Input in;
    in.labels = {QSize(34, 14), QSize(36, 14), QSize(30, 14), QSize(44, 14), QSize(26, 14)};
    in.createButton = {70, 28};
    in.cancelButton = {72, 28};
    const struct {
        int width;
        // The name field takes what the 220 control, the margins and the gap leave, but at least
        // 140: a width of 380 would leave 116.
        int nameWidth;
    } cases[] = {{880, 880 - 32 - 220 - 12}, {380, 140}, {1000, 1000 - 264}};
    for (const auto& c : cases) {
        in.size = {c.width, 172};
        const NewVMFormLayout::Frames f = NewVMFormLayout::compute(in);
        EXPECT_EQ(f.controls[0], QRect(16, 34, c.nameWidth, 24));
        EXPECT_EQ(f.controls[1], QRect(16 + c.nameWidth + 12, 34, 220, 26));
        EXPECT_EQ(f.controls[2], QRect(16, 92, 110, 26));
        EXPECT_EQ(f.controls[3], QRect(138, 92, 110, 26));
        EXPECT_EQ(f.controls[4], QRect(260, 92, 110, 26));
        EXPECT_EQ(f.labels[0], QRect(16, 14, 34, 14));
        EXPECT_EQ(f.labels[1], QRect(16 + c.nameWidth + 12, 14, 36, 14));
        EXPECT_EQ(f.labels[3], QRect(138, 72, 44, 14));
        EXPECT_EQ(f.createButton, QRect(c.width - 16 - 70, 128, 70, 28));
        EXPECT_EQ(f.cancelButton, QRect(c.width - 16 - 70 - 8 - 72, 128, 72, 28));
        // 28 is the left margin of 16 plus a gap of 12 before Cancel.
        const int text = f.cancelButton.left() - 28;
        EXPECT_EQ(f.note, QRect(16, 134, text, 18));
        EXPECT_EQ(f.status, QRect(16, 122, text, 18));
        // The bar stops growing at 360: width 380 gives 186, width 880 has room for 686 but gives
        // 360. It starts 4 below the status, and the note's rectangle overlaps both.
        EXPECT_EQ(f.progress, QRect(16, 144, std::min(text, 360), 12));
    }
}

// A long error wraps: the form grows by its extra lines, the status takes them below the size menus
// and the buttons stay at the bottom.
TEST(NewVMFormLayout, ALongStatusMakesTheFormTallerBelowTheMenus) {
    EXPECT_EQ(NewVMFormLayout::height(0), 172);
    EXPECT_EQ(NewVMFormLayout::height(18), 172);
    EXPECT_EQ(NewVMFormLayout::height(54), 208);
    NewVMFormLayout::Input in;
    in.createButton = {70, 28};
    in.cancelButton = {72, 28};
    in.size = {880, 208};
    const NewVMFormLayout::Frames f = NewVMFormLayout::compute(in);
    EXPECT_EQ(f.status, QRect(16, 122, 880 - 16 - 70 - 8 - 72 - 28, 54));
    EXPECT_EQ(f.createButton, QRect(880 - 16 - 70, 164, 70, 28));
    EXPECT_GE(f.status.top(), f.controls[4].bottom());

    MachinesLayout::Input window;
    window.width = 920;
    window.height = 600;
    window.formVisible = true;
    window.formHeight = 208;
    window.rowCount = 1;
    window.viewportWidth = 920;
    const MachinesLayout::Frames frames = MachinesLayout::compute(window);
    EXPECT_EQ(frames.form.height(), 208);
    EXPECT_EQ(frames.rows[0].top(), frames.form.top() + 208 + 14); // the same gap as below a short form
}
