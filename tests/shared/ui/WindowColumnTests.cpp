/*
 * Checks the arithmetic that centres a column of limited width with two texts above it, and the
 * rectangle of the document area. The results depend on the arguments alone, so no window is
 * needed.
 */
#include "shared/ui/WindowColumn.h"

#include <gtest/gtest.h>

namespace WindowColumn = tovra::WindowColumn;

TEST(WindowColumn, PlacesTheColumnAndTheTextsAboveIt) {
    struct Case {
        const char* what;
        int windowWidth, inset;
        int x, width;
    };
    const Case cases[] = {
        {"a roomy window: the width less 40, centred", 920, 0, 20, 880},
        {"wider than the widest column: centred with the spare on both sides", 1500, 0, 200, 1100},
        {"odd spare width rounds down on the left", 1141, 0, 20, 1100},
        {"narrower than the smallest column: starts left of the edge", 400, 0, -10, 420},
        {"odd negative spare rounds down too, not towards zero", 419, 0, -1, 420},
        {"a titlebar inset moves only the texts down", 920, 28, 20, 880},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The width is the window's less 40, kept within 420 to 1100, and x is half the spare
        // rounded down. For 1141 that gives 1100 and 41 / 2 = 20; for 419 it gives 420 and -1 / 2
        // = -1.
        const auto f = WindowColumn::place(c.windowWidth, c.inset, 420, 1100, QSize(150, 30));
        EXPECT_EQ(f.x, c.x);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.heading, QRect(c.x, c.inset + 22, 150, 30));
        EXPECT_EQ(f.summary, QRect(c.x, c.inset + 22 + 30 + 2, c.width, 18));
    }
}

TEST(WindowColumn, DocumentIsNeverNegativelyWide) {
    EXPECT_EQ(WindowColumn::document(640, 300), QRect(0, 0, 640, 300));
    EXPECT_EQ(WindowColumn::document(-17, 300), QRect(0, 0, 0, 300)) << "a viewport not laid out yet";
}
