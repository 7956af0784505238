// A log view's lines: merged by time, bounded, paged back, searched.
#include "containers/actions/LogBuffer.h"

#include <gtest/gtest.h>

using namespace tovra;
using engine::LogLine;

namespace {

QStringList texts(const LogBuffer& buffer) {
    QStringList list;
    for (qsizetype i = 0; i < buffer.size(); ++i)
        list << buffer.at(i).text.plain;
    return list;
}

TEST(LogBuffer, MergesSourcesByTheEnginesTime) {
    LogBuffer buffer;
    // Each container's lines come in its own order; one container's burst may arrive late.
    buffer.add({10, 1, "a1"}, 0);
    buffer.add({30, 1, "a3"}, 0);
    EXPECT_EQ(buffer.add({20, 2, "b2"}, 1).index, 1);
    buffer.add({30, 1, "b3"}, 1); // the same time: after what is held
    buffer.add({5, 1, "c0"}, 2);
    buffer.add({0, 1, "no time"}, 2); // goes last
    EXPECT_EQ(texts(buffer), (QStringList{"c0", "a1", "b2", "a3", "b3", "no time"}));
    EXPECT_EQ(buffer.at(2).stream, 2);
    EXPECT_EQ(buffer.at(2).source, 1);
}

TEST(LogBuffer, OldestGoPastTheBoundsAndTheCountSaysSo) {
    LogBuffer lines(3);
    for (int i = 1; i <= 5; ++i)
        lines.add({i, 1, QByteArray::number(i)}, 0);
    EXPECT_EQ(texts(lines), (QStringList{"3", "4", "5"}));
    EXPECT_EQ(lines.droppedCount(), 2);
    EXPECT_TRUE(lines.isFull());
    EXPECT_EQ(lines.prepend({{0, 1, "earlier"}}, 0), 0);
    // A line older than everything held, arriving when full, is the one that goes.
    const LogBuffer::Added late = lines.add({2, 1, "late"}, 1);
    EXPECT_EQ(late.index, -1);
    EXPECT_EQ(late.dropped, 1);
    EXPECT_EQ(texts(lines), (QStringList{"3", "4", "5"}));

    LogBuffer bytes(1000, 600);
    for (int i = 1; i <= 20; ++i)
        bytes.add({i, 1, QByteArray(50, 'x')}, 0);
    EXPECT_LE(bytes.bytes(), 600);
    EXPECT_GT(bytes.droppedCount(), 0);
    EXPECT_EQ(bytes.size() + bytes.droppedCount(), 20);
    EXPECT_EQ(bytes.at(bytes.size() - 1).timeNano, 20);
}

TEST(LogBuffer, EarlierPageSkipsWhatIsHeld) {
    LogBuffer buffer;
    buffer.add({20, 1, "a20"}, 0);
    buffer.add({20, 1, "a20b"}, 0);
    buffer.add({25, 1, "b25"}, 1);
    buffer.add({30, 1, "a30"}, 0);
    // "until" takes the earliest time itself in: its lines come again and are skipped, a new one at
    // that time is not.
    const qsizetype taken =
        buffer.prepend({{10, 1, "a10"}, {15, 2, "a15"}, {20, 1, "a20"}, {20, 1, "a20c"}}, 0);
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(texts(buffer), (QStringList{"a10", "a15", "a20c", "a20", "a20b", "b25", "a30"}));
    EXPECT_EQ(buffer.earliestTime(0), 10);
    EXPECT_EQ(buffer.earliestTime(1), 25);
}

TEST(LogBuffer, SearchFindsExactlyTheMatchingLines) {
    LogBuffer buffer;
    for (int i = 1; i <= 120; ++i) {
        buffer.add({i * 2, 1, "Out " + QByteArray::number(i)}, 0);
        buffer.add({i * 2 + 1, 2, "err " + QByteArray::number(i)}, 0);
    }
    buffer.add({1000, 1, "\x1b[31mcoloured\x1b[0m [x] a.b"}, 0);
    const auto lines = [&](const LogBuffer::Query& query) {
        QStringList found;
        for (const LogBuffer::Match& match : buffer.find(query)) {
            const QString text = buffer.at(match.line).text.plain;
            if (found.isEmpty() || found.last() != text) found << text;
        }
        return found;
    };
    const auto numbered = [](const char* prefix, std::initializer_list<int> numbers) {
        QStringList list;
        for (int n : numbers)
            list << QString::fromUtf8(prefix) + QString::number(n);
        return list;
    };
    const struct {
        LogBuffer::Query query;
        qsizetype count;
    } counts[] = {
        {{"out 1", false, false}, 32}, // Out 1, 10–19, 100–120
        {{"out 1", false, true}, 0},
        {{"Out 1", false, true}, 32},
        {{"^err [0-9]*5$", true, false}, 12}, // 5, 15, …, 115
        {{"ERR 7\\b", true, false}, 1},
        {{"ERR 7\\b", true, true}, 0},
        {{"[x]", false, false}, 1}, // plain: the brackets themselves
        {{"a.b", false, false}, 1}, // plain: the dot is a dot
        {{"(", true, false}, 0},    // no expression
        {{"", false, false}, 0},
    };
    for (const auto& c : counts)
        EXPECT_EQ(lines(c.query).size(), c.count)
            << c.query.text.toStdString() << " regex " << c.query.regex << " case " << c.query.caseSensitive;
    EXPECT_EQ(lines({"ERR 7\\b", true, false}), QStringList{"err 7"});
    EXPECT_EQ(lines({"^err 1[0-2]$", true, true}), numbered("err ", {10, 11, 12}));
    // The colour codes are not searched: only what is shown.
    EXPECT_TRUE(lines({"31m", false, false}).isEmpty());
    const QList<LogBuffer::Match> coloured = buffer.find({"coloured", false, false});
    ASSERT_EQ(coloured.size(), 1);
    EXPECT_EQ(coloured[0].start, 0);
    EXPECT_EQ(coloured[0].length, 8);
    // Every match in a line, empty matches none.
    EXPECT_EQ(buffer.find({"r", false, false}).size(), 120 * 2 + 1);
    EXPECT_TRUE(buffer.find({"x*", true, false}).size() == 1);
}

TEST(AnsiText, ColoursBecomeRuns) {
    const AnsiText text =
        AnsiText::parse("plain \x1b[1;31mred bold\x1b[22m red\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[39m.");
    EXPECT_EQ(text.plain, "plain red bold red rgb.");
    ASSERT_EQ(text.spans.size(), 3);
    EXPECT_EQ(text.spans[0].start, 6);
    EXPECT_EQ(text.spans[0].length, 8);
    EXPECT_TRUE(text.spans[0].style.bold);
    EXPECT_EQ(text.spans[0].style.foreground.index, 1);
    EXPECT_FALSE(text.spans[1].style.bold);
    EXPECT_EQ(text.spans[2].style.foreground.kind, AnsiText::Colour::Kind::rgb);
    EXPECT_EQ(text.spans[2].style.foreground.rgb, 0x010203u);
    EXPECT_EQ(AnsiText::plainOf("a\x1b[31mb"), "ab");
}

} // namespace
