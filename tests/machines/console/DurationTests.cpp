/*
 * Runs second counts through shortText and compares the texts, with values on both sides of the
 * minute, hour and day boundaries.
 */
#include "machines/console/Duration.h"

#include <gtest/gtest.h>

using tovra::machines::Duration::shortText;

// 125 s holds 2 min 5 s but prints "2m": below an hour only one unit is shown.
TEST(Duration, ShortTextTakesTheTwoLargestUnitsTruncated) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {0.99, "0s"},
        {42, "42s"},
        {59, "59s"},
        {59.9, "59s"},
        {60, "1m"},
        {125, "2m"},
        {3599, "59m"},
        {3600, "1h 0m"},
        {3725, "1h 2m"},
        {86399, "23h 59m"},
        {86400, "1d 0h"},
        {90061, "1d 1h"},
        {864000, "10d 0h"},
        // Negative input falls into the first row and prints as negative seconds.
        {-1, "-1s"},
        {-5000, "-5000s"},
        {-0.5, "0s"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(shortText(row.seconds).toStdString(), row.text) << row.seconds;
}
