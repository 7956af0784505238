// The engine's two framings of a log body, fed in every split the socket could give, and the escapes a
// container may write that never reach a log view.
#include "containers/engine/LogDecoder.h"

#include <gtest/gtest.h>

using namespace tovra::engine;

namespace {

QByteArray frame(int stream, const QByteArray& bytes) {
    QByteArray header(8, '\0');
    header[0] = char(stream);
    const quint32 n = quint32(bytes.size());
    header[4] = char(n >> 24);
    header[5] = char(n >> 16);
    header[6] = char(n >> 8);
    header[7] = char(n);
    return header + bytes;
}

QList<LogLine> decodeInPieces(bool tty, const QByteArray& body, qsizetype pieceSize) {
    LogDecoder decoder(tty, true);
    QList<LogLine> lines;
    for (qsizetype at = 0; at < body.size(); at += pieceSize)
        decoder.feed(body.mid(at, pieceSize), lines);
    decoder.finish(lines);
    return lines;
}

constexpr qint64 t0 = 1797412093090878776; // 2026-12-16T09:08:13.090878776Z

TEST(LogDecoder, MultiplexedFramesInAnySplit) {
    // A line may span frames and a frame may hold several lines: the engine frames what it read.
    const QByteArray body = frame(1, "2026-12-16T09:08:13.090878776Z out 1\n2026-12-16T09:08:13.1Z ou") +
                            frame(2, "2026-12-16T09:08:13.2Z err 1\n") + frame(1, "t 2\n") +
                            frame(1, "2026-12-16T09:08:14+01:00 \n") + frame(2, "2026-12-16T09:08:15Z tail");
    const QList<LogLine> expected{
        {t0, 1, "out 1"},
        {1797412093200000000, 2, "err 1"},
        {1797412093100000000, 1, "out 2"},
        {1797408494000000000, 1, ""},
        {1797412095000000000, 2, "tail"},
    };
    for (const qsizetype piece :
         {qsizetype(1), qsizetype(3), qsizetype(7), qsizetype(8), qsizetype(9), body.size()})
        EXPECT_EQ(decodeInPieces(false, body, piece), expected) << "pieces of " << piece;
}

TEST(LogDecoder, TerminalStreamIsRawAndOneStream) {
    // What looks like a frame header in a terminal's bytes is text.
    static const char raw[] =
        "2026-12-16T09:08:13.090878776Z out 1\r\n2026-12-16T09:08:13.1Z \x02\x00\x00\x00 err\r\n";
    const QByteArray body(raw, sizeof raw - 1);
    const QList<LogLine> lines = decodeInPieces(true, body, 5);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], (LogLine{t0, 1, "out 1"}));
    EXPECT_EQ(lines[1].stream, 1);
    EXPECT_EQ(lines[1].text, " err"); // the controls dropped, the text kept
}

TEST(LogDecoder, PodmansSecondRecordOfALineIsJoined) {
    // Recorded from Podman with a terminal: a line read in two pieces is two records, the second
    // holding only its own time and the line's end.
    const QByteArray body = "2027-01-04T13:41:26Z err 39"
                            "2027-01-04T13:41:26.5Z \r\n"
                            "2027-01-04T13:41:27Z at 2027-01-04T13:41:26Z done\r\n";
    const QList<LogLine> lines = decodeInPieces(true, body, 4);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].text, "err 39");
    // A time the program wrote inside its line stays.
    EXPECT_EQ(lines[1].text, "at 2027-01-04T13:41:26Z done");
}

TEST(LogDecoder, OnlyColoursPass) {
    const struct {
        const char* written;
        const char* shown;
    } cases[] = {
        {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
        {"\x1b[1;38;5;208mbold\x1b[m", "\x1b[1;38;5;208mbold\x1b[m"},
        // Clipboard, title and link strings go whole, in their 7-bit and C1 forms.
        {"a\x1b]52;c;aGVsbG8=\x07"
         "b",
         "ab"},
        {"a\x1b]0;owned\x1b\\b", "ab"},
        {"a\xc2\x9d"
         "8;;http://x\xc2\x9c"
         "b",
         "ab"},
        {"a\x1bP+q544e\x1b\\b", "ab"},
        // Cursor movement, erasing, modes and private SGR-looking sequences do not.
        {"a\x1b[2J\x1b[H\x1b[10;5Hb", "ab"},
        {"a\x1b[?1049hb\x1b[>4;2m", "ab"},
        {"a\x1b"
         "c\x1b"
         "7b",
         "ab"},
        // Controls other than tab.
        {"a\rb\x08"
         "c\x07"
         "d\x05\x7f"
         "e\tf",
         "abcde\tf"},
        // A sequence left open ends with its line: the next line is whole.
        {"x\x1b]0;never ends", "x"},
    };
    for (const auto& c : cases) {
        LogDecoder decoder(true, false);
        QList<LogLine> lines;
        decoder.feed(QByteArray(c.written) + "\nnext\n", lines);
        ASSERT_EQ(lines.size(), 2) << c.written;
        EXPECT_EQ(lines[0].text, QByteArray(c.shown)) << c.written;
        EXPECT_EQ(lines[1].text, "next") << c.written;
    }
}

TEST(LogDecoder, PathsAndTimes) {
    EXPECT_EQ(logsPath("abc", true, 1000),
              "/containers/abc/logs?stdout=1&stderr=1&timestamps=1&follow=1&tail=1000");
    EXPECT_EQ(logsPath("a/b?", false, 0, t0),
              "/containers/a%2Fb%3F/logs?stdout=1&stderr=1&timestamps=1&until=1797412093.090878776");
    EXPECT_EQ(unixSecondsText(1797412093000000005), "1797412093.000000005");
    EXPECT_FALSE(rfc3339Nano("2026-12-16 09:08:13Z"));
    EXPECT_FALSE(rfc3339Nano("0001-01-01T00:00:00Z").has_value() && *rfc3339Nano("0001-01-01T00:00:00Z") > 0);
}

} // namespace
