/*
 * Checks the window's layout as plain arithmetic, without creating a widget. Natural sizes and
 * visibility flags go into compute(), which returns the frame of each part; chrome() decides from
 * the connection, tab and rows which parts show at all; RowGeometry::compute() places the parts
 * inside one row. Most tests build their Input with the input() helper, change a field or two and
 * compare the frames with exact pixel values. Parts that are not visible are expected as null
 * rectangles.
 */
#include "containers/window/ContainersLayout.h"
#include "containers/window/RowGeometry.h"

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::ContainersLayout;

namespace {

// Each state turns on at most one of the optional parts set in input(): the toggle, the pull row
// or the Start Docker button. The last one turns on none.
enum class State { containers, images, disconnectedWithDesktop, disconnected };

// Natural sizes as a style might give them; the arithmetic, not the style, is under test.
Input input(int width, State state, QList<RowKind> rows = {}, int inset = 0) {
    // The filter, the resource row and the Refresh button's size are not set here; tests that need
    // them set them on the result.
    Input in;
    in.width = width;
    in.height = 560;
    in.titlebarInset = inset;
    in.heading = {140, 28};
    in.tabs = {180, 26};
    in.stoppedToggle = {110, 20};
    in.pullButton = {60, 28};
    in.pruneButton = {130, 28};
    in.startDockerButton = {110, 28};
    in.stoppedToggleVisible = state == State::containers;
    in.pullRowVisible = state == State::images;
    in.startDockerVisible = state == State::disconnectedWithDesktop;
    // The last entry of rowTops() is the total height, and it exists even without rows, where it
    // is 0.
    in.rowsHeight = rowTops(rows).last();
    // As wide as the window, as if no scroll bar took any space.
    in.viewportWidth = width;
    return in;
}

} // namespace

TEST(ContainersLayout, ContentColumnIsClampedAndCentred) {
    // The column is the width less 20 on each side, held between 420 and 1100, then centred with
    // halves rounded down. So 920 gives 880 at 20, 1600 gives 1100 at (1600 - 1100) / 2 = 250, and
    // 401 gives 420 at -9.5, which becomes -10. The widths 460 and 1140 are where the limits just
    // begin to hold.
    const struct {
        int width, contentWidth, contentX;
    } cases[] = {
        {400, 420, -10},  {401, 420, -10},   {460, 420, 20},    {920, 880, 20},
        {1140, 1100, 20}, {1600, 1100, 250}, {1601, 1100, 250}, {0, 420, -210},
    };
    for (const auto& c : cases) {
        const Frames f = compute(input(c.width, State::containers));
        EXPECT_EQ(f.contentWidth, c.contentWidth) << c.width;
        EXPECT_EQ(f.contentX, c.contentX) << c.width;
        EXPECT_EQ(f.heading, QRect(c.contentX, 22, 140, 28)) << c.width;
        // The tabs end at the column's right edge: at width 920, 20 + 880 - 180 = 720.
        EXPECT_EQ(f.tabs, QRect(c.contentX + c.contentWidth - 180, 25, 180, 26)) << c.width;
        EXPECT_EQ(f.summary, QRect(c.contentX, 52, c.contentWidth, 18)) << c.width;
        // The scroll area fills the window at every width; only its content is held to the column.
        EXPECT_EQ(f.scroll, QRect(0, 0, c.width, 560)) << c.width;
    }
}

TEST(ContainersLayout, ContainersTabWithRows) {
    const Frames f = compute(input(920, State::containers, {RowKind::header, RowKind::row, RowKind::row}));
    EXPECT_EQ(f.stoppedToggle, QRect(20, 82, 110, 20));
    EXPECT_TRUE(f.pullField.isNull());
    EXPECT_TRUE(f.pullButton.isNull());
    EXPECT_TRUE(f.pruneButton.isNull());
    EXPECT_TRUE(f.startDockerButton.isNull());
    // Header 26 + row 50 + row 50, each followed by 4 of spacing.
    EXPECT_EQ(f.rows, QRect(20, 112, 880, 138));
    // One entry more than there are rows: 0, then 26 + 4 = 30, 30 + 54 = 84 and 84 + 54 = 138, the
    // total.
    EXPECT_EQ(rowTops({RowKind::header, RowKind::row, RowKind::row}), (QList<int>{0, 30, 84, 138}));
    EXPECT_EQ(rowTops({}), (QList<int>{0}));
    // The empty text sits 6 below the rows, 112 + 138 + 6 = 256, and the document ends 60 below
    // them, at 310.
    EXPECT_EQ(f.empty, QRect(20, 256, 880, 40));
    EXPECT_EQ(f.doc, QRect(0, 0, 920, 310));
}

TEST(ContainersLayout, FilterFieldTakesALineAboveTheRows) {
    // The field takes the place where the rows would start and pushes them down by its height and
    // a gap of 10: 112 + 24 + 10 = 146, and 120 + 34 = 154 under the pull row.
    const struct {
        State state;
        int width;
        QRect field;
        int rowsTop;
    } cases[] = {
        {State::containers, 920, QRect(20, 112, 360, 24), 146},
        {State::images, 920, QRect(20, 120, 360, 24), 154},
        // A column narrower than the field's widest keeps it inside.
        {State::containers, 300, QRect(-60, 112, 360, 24), 146},
    };
    for (const auto& c : cases) {
        Input in = input(c.width, c.state, {RowKind::header, RowKind::row});
        in.filterVisible = true;
        const Frames f = compute(in);
        EXPECT_EQ(f.filterField, c.field) << c.width;
        EXPECT_EQ(f.rows.top(), c.rowsTop) << c.width;
        // QRect::right() is the last pixel inside, left + width - 1, hence the - 1 on the column's
        // side too.
        EXPECT_LE(f.filterField.right(), f.contentX + f.contentWidth - 1) << c.width;
    }
    EXPECT_TRUE(compute(input(920, State::containers)).filterField.isNull());
}

TEST(ContainersLayout, ImagesTabPullRowAtEachWidth) {
    // Placed from the right. At 400 the column runs from -10 to 410, so prune starts at 410 - 130
    // = 280 and pull at 280 - 16 - 60 = 204. The field ends 8 before that, at 196, which leaves it
    // 206 of its usual 360. It is 4 lower in height than the buttons and so starts 2 further down,
    // at 82.
    const struct {
        int width;
        QRect field, pull, prune;
    } cases[] = {
        // Narrow: the field takes what is left before the pull button.
        {400, {-10, 82, 206, 24}, {204, 80, 60, 28}, {280, 80, 130, 28}},
        {920, {20, 82, 360, 24}, {694, 80, 60, 28}, {770, 80, 130, 28}},
        {1600, {250, 82, 360, 24}, {1144, 80, 60, 28}, {1220, 80, 130, 28}},
    };
    for (const auto& c : cases) {
        const Frames f = compute(input(c.width, State::images, {RowKind::row}));
        EXPECT_EQ(f.pullField, c.field) << c.width;
        EXPECT_EQ(f.pullButton, c.pull) << c.width;
        EXPECT_EQ(f.pruneButton, c.prune) << c.width;
        EXPECT_TRUE(f.stoppedToggle.isNull());
        EXPECT_EQ(f.rows, QRect(f.contentX, 120, f.contentWidth, 54)) << c.width;
        EXPECT_EQ(f.empty.top(), 120 + 54 + 6) << c.width;
    }
}

// The Volumes and Networks tabs: Refresh and "Remove unused…" at the right, on a line of their own.
TEST(ContainersLayout, ResourceRowAtTheRight) {
    // Starts from the images state and swaps the pull row for the resource row, since the helper
    // has no state for these tabs.
    Input in = input(920, State::images, {RowKind::row});
    in.pullRowVisible = false;
    in.resourceRowVisible = true;
    in.refreshButton = QSize(70, 28);
    const Frames f = compute(in);
    EXPECT_EQ(f.pruneButton, QRect(770, 80, 130, 28));
    // Refresh stands 16 to the left of the prune button: 770 - 16 - 70 = 684.
    EXPECT_EQ(f.refreshButton, QRect(684, 80, 70, 28));
    EXPECT_TRUE(f.pullField.isNull());
    EXPECT_EQ(f.rows.top(), 120);
}

TEST(ContainersLayout, DisconnectedStates) {
    // The button ends at 82 + 28 = 110 and the empty row list starts 8 below it, at 118; the empty
    // text and the document's end are counted from there. Without the button the list starts at
    // 82.
    const Frames withDesktop = compute(input(920, State::disconnectedWithDesktop));
    EXPECT_EQ(withDesktop.startDockerButton, QRect(20, 82, 110, 28));
    EXPECT_EQ(withDesktop.empty, QRect(20, 124, 880, 40));
    EXPECT_EQ(withDesktop.doc.height(), 118 + 60);

    const Frames without = compute(input(920, State::disconnected));
    EXPECT_TRUE(without.startDockerButton.isNull());
    EXPECT_TRUE(without.stoppedToggle.isNull());
    EXPECT_TRUE(without.pullField.isNull());
    EXPECT_EQ(without.empty, QRect(20, 88, 880, 40));
    EXPECT_EQ(without.doc.height(), 82 + 60);
}

TEST(ContainersLayout, TitlebarInsetMovesEverythingDown) {
    const Frames f = compute(input(920, State::containers, {RowKind::row}, 28));
    EXPECT_EQ(f.heading.top(), 50);
    EXPECT_EQ(f.tabs.top(), 53);
    EXPECT_EQ(f.summary.top(), 80);
    EXPECT_EQ(f.stoppedToggle.top(), 110);
    EXPECT_EQ(f.rows.top(), 140);
    // The inset shifts the content by 28 but not the scroll area, which still starts at the
    // window's top.
    EXPECT_EQ(f.scroll, QRect(0, 0, 920, 560));
}

TEST(ContainersLayout, DocumentWidthFollowsTheViewport) {
    Input in = input(920, State::containers);
    in.viewportWidth = 905; // the scroller took its share
    EXPECT_EQ(compute(in).doc.width(), 905);
    // A negative viewport width must give an empty document, not a negative one.
    in.viewportWidth = -3;
    EXPECT_EQ(compute(in).doc.width(), 0);
}

TEST(ContainersLayout, ChromeByState) {
    // Members not named in an expected Chrome keep their defaults, so each comparison also covers
    // the parts that should stay hidden. Start Docker needs both a lost connection and an
    // installed desktop, and the filter stays available on a connected tab even when it has no
    // rows.
    const struct {
        bool connected;
        Tab tab;
        bool desktop, hasRows;
        Chrome chrome;
    } cases[] = {
        {true,
         Tab::containers,
         true,
         true,
         {.stoppedToggleVisible = true, .filterVisible = true, .tabsEnabled = true}},
        {true,
         Tab::containers,
         false,
         false,
         {.stoppedToggleVisible = true, .filterVisible = true, .tabsEnabled = true, .emptyVisible = true}},
        {true, Tab::images, true, true, {.pullRowVisible = true, .filterVisible = true, .tabsEnabled = true}},
        {false, Tab::containers, true, false, {.startDockerVisible = true, .emptyVisible = true}},
        {false, Tab::images, false, false, {.emptyVisible = true}},
        {true, Tab::volumes, false, true, {.resourceRowVisible = true, .filterVisible = true, .tabsEnabled = true}},
        {true,
         Tab::networks,
         false,
         false,
         {.resourceRowVisible = true, .filterVisible = true, .tabsEnabled = true, .emptyVisible = true}},
        {false, Tab::volumes, false, false, {.emptyVisible = true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chrome(c.connected, c.tab, c.desktop, c.hasRows), c.chrome)
            << c.connected << int(c.tab) << c.desktop << c.hasRows;
    }
}

// Buttons are 26 wide, 30 apart and end 10 before the right edge, so seven of them start at 664.
// That leaves 620 for text, from 32 to 12 before the buttons: 248 for the name and 372 for the
// columns by their shares, each less a gap of 10. The first column is 372 * 0.34 - 10 = 116.48.
TEST(RowGeometry, FramesForContainerAndImageRows) {
    const RowGeometry::TextHeights heights{18, 15, 16};
    const RowGeometry wide = RowGeometry::compute({880, 50}, 7, {0.34, 0.33, 0.33}, heights);
    EXPECT_EQ(wide.dot, QRectF(14, 21, 8, 8));
    EXPECT_EQ(wide.name, QRectF(32, 7, 238, 18));
    EXPECT_EQ(wide.detail, QRectF(32, 28, 238, 15));
    EXPECT_EQ(wide.columns[0], QRectF(280, 17, 116.48, 16));
    EXPECT_EQ(wide.columns[1], QRectF(406.48, 17, 112.76, 16));
    EXPECT_EQ(wide.columns[2], QRectF(529.24, 17, 112.76, 16));
    ASSERT_EQ(wide.buttons.size(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(wide.buttons[i], QRectF(664 + 30 * i, 12, 26, 26)) << i;
    EXPECT_EQ(wide.buttonAt({677, 25}), 0);
    EXPECT_EQ(wide.buttonAt({691, 25}), -1); // the gap between two buttons
    // The last button spans 844 to 870 across and 12 to 38 down, so this point lies just inside
    // its top.
    EXPECT_EQ(wide.buttonAt({853, 13}), 6);

    // Too narrow for the columns: the name keeps its 170 and the columns shrink to nothing.
    const RowGeometry narrow = RowGeometry::compute({420, 50}, 7, {0.34, 0.33, 0.33}, heights);
    // The 170 includes the gap of 10 after the name, which leaves 160 for the text itself.
    EXPECT_EQ(narrow.name.width(), 160);
    for (const QRectF& column : narrow.columns)
        EXPECT_EQ(column.width(), 0);

    // With two buttons the text area grows to 770, so the name gets 308 - 10 = 298 and the columns
    // share 462.
    const RowGeometry image = RowGeometry::compute({880, 50}, 2, {0.4, 0.35, 0.25}, heights);
    EXPECT_EQ(image.name.width(), 298);
    EXPECT_EQ(image.columns[0], QRectF(340, 17, 174.8, 16));
    EXPECT_EQ(image.columns[1], QRectF(524.8, 17, 151.7, 16));
    EXPECT_EQ(image.columns[2], QRectF(686.5, 17, 105.5, 16));
    EXPECT_EQ(image.buttons, (QList<QRectF>{{814, 12, 26, 26}, {844, 12, 26, 26}}));
}
