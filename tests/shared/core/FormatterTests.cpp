#include "shared/core/ByteCountFormatter.h"
#include "shared/core/RelativeDateFormatter.h"

#include <gtest/gtest.h>
#include <limits>

using namespace tovra;

TEST(ByteCountFormatter, DecimalUnitsWithPerUnitPrecision) {
    // KB has no decimals, MB up to one, larger units up to two, and trailing zeros are dropped.
    // 999'999'999 would round to 1000 MB, so it reads 1 GB. The smallest qint64 has no positive
    // counterpart, so simply negating it would overflow.
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {12'345, "12 KB"},
        {999'499, "999 KB"},
        // Rounds up to a thousand of one unit: said in the next one instead.
        {999'500, "1 MB"},
        {3'000'000, "3 MB"},
        {3'400'000, "3.4 MB"},
        {999'999'999, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {1'500'000'000'000, "1.5 TB"},
        {std::numeric_limits<qint64>::max(), "9.22 EB"},
        {-12'000, "-12 KB"},
        {std::numeric_limits<qint64>::min(), "-9.22 EB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ByteCountFormatter::string(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

// The machines' sizes were said in three ways: "GB" in the window, "GiB" in tovra, and 1536 MiB of
// memory as "1 GB".
TEST(ByteCountFormatter, BinaryUnitsForMachines) {
    constexpr qint64 Ki = 1024, Mi = Ki * Ki, Gi = Mi * Ki;
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {Ki, "1 KiB"},
        {1000 * Ki, "1000 KiB"},
        {1536 * Ki, "1.5 MiB"},
        {Mi * 1023 + Mi / 2, "1023.5 MiB"},
        {Mi * 1024 - Mi / 32, "1 GiB"}, // 1023.97 MiB rounds up to 1024 of a unit: the next one
        {1536 * Mi, "1.5 GiB"},
        {20 * Gi, "20 GiB"},
        {Gi + Gi / 100, "1.01 GiB"},
        {3 * Gi * Ki, "3 TiB"},
        {std::numeric_limits<qint64>::max(), "8 EiB"},
        {-512 * Mi, "-512 MiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ByteCountFormatter::binary(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
    EXPECT_EQ(ByteCountFormatter::mebibytes(512), u"512 MiB"_qs);
    EXPECT_EQ(ByteCountFormatter::mebibytes(1536), u"1.5 GiB"_qs);
    EXPECT_EQ(ByteCountFormatter::mebibytes(2048), u"2 GiB"_qs);
    EXPECT_EQ(ByteCountFormatter::gibibytes(20), u"20 GiB"_qs);
}

TEST(RelativeDateFormatter, LargestWholeUnitInFullWords) {
    const QDateTime now(QDate(2026, 6, 15), QTime(12, 0), Qt::UTC);
    // Units are cut down, not rounded: 119 seconds is 1 minute, and a second short of two years is
    // 1 year. Months and years follow the calendar, so a month back from 15 June is 31 days, while
    // 30 days gives 30 / 7 = 4 weeks.
    const struct {
        QDateTime date;
        const char* text;
    } cases[] = {
        {now, "just now"},
        {now.addSecs(-59), "just now"},
        {now.addSecs(-60), "1 minute ago"},
        {now.addSecs(-119), "1 minute ago"},
        {now.addSecs(-5 * 60), "5 minutes ago"},
        {now.addSecs(-3600), "1 hour ago"},
        {now.addSecs(-(24 * 3600 - 1)), "23 hours ago"},
        {now.addDays(-1), "1 day ago"},
        {now.addDays(-6), "6 days ago"},
        {now.addDays(-7), "1 week ago"},
        {now.addDays(-21), "3 weeks ago"},
        // 30 days but not yet a calendar month back (May has 31 days).
        {now.addDays(-30), "4 weeks ago"},
        {now.addMonths(-1), "1 month ago"},
        {now.addMonths(-11), "11 months ago"},
        {now.addYears(-1), "1 year ago"},
        {now.addYears(-2).addSecs(1), "1 year ago"},
        {now.addYears(-2), "2 years ago"},
        // A clock running ahead of ours (another host's engine) must not read as the past.
        {now.addSecs(5 * 60), "in 5 minutes"},
        {now.addSecs(30), "just now"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelativeDateFormatter::string(c.date, now), QString::fromUtf8(c.text))
            << c.date.toString(Qt::ISODate).toStdString();
    }
}

TEST(RelativeDateFormatter, EngineSecondsAreUtc) {
    const QDateTime now(QDate(2026, 6, 15), QTime(12, 0), Qt::UTC);
    EXPECT_EQ(RelativeDateFormatter::string(now.toSecsSinceEpoch() - 3 * 3600, now), u"3 hours ago"_qs);
    // Zero is a real instant, the start of 1970, not a missing date: 2026 - 1970 = 56, and 1
    // January comes before 15 June, so the last year is complete.
    EXPECT_EQ(RelativeDateFormatter::string(qint64(0), now), u"56 years ago"_qs);
    // The same instant seen from a local-time `now` gives the same answer.
    EXPECT_EQ(RelativeDateFormatter::string(now.toSecsSinceEpoch() - 3 * 3600, now.toLocalTime()),
              u"3 hours ago"_qs);
}
