#include "containers/engine/Dechunker.h"
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace tovra::engine;
using Phase = Dechunker::Phase;

namespace {

struct Case {
    const char* name;
    QByteArray input;
    QByteArray output;
    Phase phase;
    QByteArray leftover; // what stays in the buffer
};

const Case cases[] = {
    {"one chunk and the last", "5\r\nhello\r\n0\r\n\r\n", "hello", Phase::finished, "\r\n"},
    {"extension after the size: 0x1a bytes", "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n",
     "abcdefghijklmnopqrstuvwxyz", Phase::sizeLine, ""},
    {"empty pieces before the size are skipped", ";;3;x\r\nabc\r\n", "abc", Phase::sizeLine, ""},
    {"upper- and lower-case hex", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n", "0123456789abcdefghijk",
     Phase::sizeLine, ""},
    {"spaces and tabs around the size", " \t3 \t\r\nabc\r\n", "abc", Phase::sizeLine, ""},
    {"any two bytes after the data are skipped", "3\r\nabcXY4\r\ndefg\r\n", "abcdefg", Phase::sizeLine, ""},
    {"ends right after the data", "3\r\nabc", "abc", Phase::chunkEnd, ""},
    {"half a line end after the data", "3\r\nabc\r", "abc", Phase::chunkEnd, "\r"},
    {"data split: waits for the rest", "a\r\n01234", "01234", Phase::chunkData, ""},
    {"size line not complete", "1", "", Phase::sizeLine, "1"},
    {"several zeros end decoding; what follows is not returned", "3\r\nabc\r\n000\r\nmore\r\n", "abc",
     Phase::finished, "more\r\n"},
    {"not hexadecimal: ends as if it were the last", "zz\r\nhello\r\n", "", Phase::finished, "hello\r\n"},
    {"hex digits then junk", "5x\r\nhello\r\n", "", Phase::finished, "hello\r\n"},
    {"negative size", "-5\r\nhello\r\n", "", Phase::finished, "hello\r\n"},
    {"empty size line", "\r\nhello", "", Phase::finished, "hello"},
    {"only an extension", ";ext\r\nhello", "", Phase::finished, "hello"},
    {"size beyond 64 bits", "1FFFFFFFFFFFFFFFF\r\nx", "", Phase::finished, "x"},
    {"largest size is accepted", "7FFFFFFFFFFFFFFF\r\nxyz", "xyz", Phase::chunkData, ""},
    {"invalid UTF-8 in the size line", "\xff\xfe\r\nx", "", Phase::finished, "x"},
};

Dechunker feedWhole(const QByteArray& input, QByteArray& output) {
    Dechunker dechunker;
    output = dechunker.feed(input);
    return dechunker;
}

} // namespace

TEST(Dechunker, DecodesSizeLinesAndData) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray output;
        const Dechunker dechunker = feedWhole(c.input, output);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(dechunker.phase, c.phase);
        EXPECT_EQ(dechunker.buffer, c.leftover);
    }
}

TEST(Dechunker, OneByteAtATimeEqualsWhole) {
    QList<QByteArray> inputs;
    for (const Case& c : cases)
        inputs.append(c.input);
    inputs.append(tovra::test::fixtureBody("podman/events_stream.raw.http"));
    inputs.append(tovra::test::fixtureBody("docker/pull_local_registry.raw.http"));
    for (const QByteArray& input : inputs) {
        SCOPED_TRACE(input.left(40).toStdString());
        QByteArray whole;
        const Dechunker wholeDechunker = feedWhole(input, whole);
        Dechunker dechunker;
        QByteArray bytewise;
        for (const char byte : input)
            bytewise += dechunker.feed(QByteArray(1, byte));
        EXPECT_EQ(bytewise, whole);
        EXPECT_EQ(dechunker.phase, wholeDechunker.phase);
        EXPECT_EQ(dechunker.remaining, wholeDechunker.remaining);
        EXPECT_EQ(dechunker.buffer, wholeDechunker.buffer);
    }
}

TEST(Dechunker, DataInTwoReadsComesOutInTwoParts) {
    Dechunker dechunker;
    EXPECT_EQ(dechunker.feed("a\r\n01234"), "01234");
    EXPECT_EQ(dechunker.phase, Phase::chunkData);
    EXPECT_EQ(dechunker.remaining, 5);
    EXPECT_EQ(dechunker.feed("56789"), "56789");
    EXPECT_EQ(dechunker.phase, Phase::chunkEnd);
    EXPECT_EQ(dechunker.feed("\r"), "");
    EXPECT_EQ(dechunker.phase, Phase::chunkEnd);
    EXPECT_EQ(dechunker.feed("\n0\r\n"), "");
    EXPECT_TRUE(dechunker.isFinished());
    // Finished is final: later input is kept, never decoded.
    EXPECT_EQ(dechunker.feed("3\r\nabc\r\n"), "");
    EXPECT_TRUE(dechunker.isFinished());
}

TEST(Dechunker, RecordedEventStreamDecodesToJsonLines) {
    Dechunker dechunker;
    const QByteArray body = dechunker.feed(tovra::test::fixtureBody("podman/events_stream.raw.http"));
    const QList<QByteArray> lines = body.trimmed().split('\n');
    ASSERT_GT(lines.size(), 5);
    for (const QByteArray& line : lines)
        EXPECT_TRUE(line.startsWith("{\"status\":")) << line.toStdString();
    EXPECT_FALSE(body.contains("\r\n")) << "chunk framing leaked into the data";
}
