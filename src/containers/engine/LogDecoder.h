#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace tovra::engine {

// One line of a container's log as the engine sent it: the time the engine received it, the stream it
// came on, and its text with every escape but colours taken out (EscapeFilter's colours rule), without
// its line feed.
struct LogLine {
    qint64 timeNano = 0; // 0 when the line carried no readable time
    int stream = 1;      // 1 standard output, 2 standard error; 1 for a container with a terminal
    QByteArray text;

    bool operator==(const LogLine&) const = default;
};

// Turns the body of "/containers/{id}/logs" into lines, fed piece by piece as it arrives. Without a
// terminal the engine multiplexes the two streams in frames: an 8-byte header (stream type, three zero
// bytes, the big-endian length) and that many bytes. With one the body is the terminal's raw bytes,
// one stream. With timestamps every line starts with the engine's RFC 3339 time and a space.
class LogDecoder {
public:
    // One line may grow this long before the rest is cut off into a line of its own.
    static constexpr qsizetype maxLineBytes = 1024 * 1024;

    LogDecoder(bool tty, bool timestamps) : m_tty(tty), m_timestamps(timestamps) {}

    // Appends the lines `piece` completes.
    void feed(const QByteArray& piece, QList<LogLine>& out);
    // The end of the body: a last line without its line feed.
    void finish(QList<LogLine>& out);

private:
    void take(int stream, QByteArrayView bytes, QList<LogLine>& out);
    void emitLine(int stream, QByteArray line, QList<LogLine>& out) const;

    bool m_tty;
    bool m_timestamps;
    QByteArray m_frame;      // an incomplete frame header
    quint32 m_remaining = 0; // bytes of the current frame still to come
    int m_stream = 1;
    QByteArray m_partial[2]; // each stream's line so far
};

// RFC 3339 with up to nine fraction digits ("2026-12-16T09:08:13.090878776Z") in nanoseconds since
// the epoch; none when unreadable.
std::optional<qint64> rfc3339Nano(QByteArrayView text);
// The same time as the engine's "since" and "until" take it: seconds, a dot and nine digits.
QString unixSecondsText(qint64 timeNano);

// "/containers/{id}/logs?…" with both streams and timestamps; `tail` 0 means every line; `untilNano`
// asks for the lines up to that time (a page before the earliest one held).
QString logsPath(const QString& containerId, bool follow, int tail,
                 std::optional<qint64> untilNano = std::nullopt);

} // namespace tovra::engine
