#include "Dechunker.h"

#include <QByteArrayView>
#include <algorithm>
#include <limits>
#include <optional>

namespace tovra::engine {

namespace {

// Hexadecimal with an optional sign; none when empty, not hexadecimal, or beyond 64 bits. Works on
// bytes: a size line is ASCII, and any other byte (or a broken UTF-8 sequence) makes it unreadable,
// exactly as it would after decoding the line as text.
std::optional<qint64> parseHex(QByteArrayView text) {
    bool negative = false;
    if (!text.isEmpty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text = text.sliced(1);
    }
    if (text.isEmpty()) return std::nullopt;
    constexpr quint64 limit = quint64(std::numeric_limits<qint64>::max()) + 1; // |min|
    quint64 value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        if (value > (limit - quint64(digit)) / 16) return std::nullopt;
        value = value * 16 + quint64(digit);
    }
    if (negative) return value == limit ? std::numeric_limits<qint64>::min() : -qint64(value);
    if (value == limit) return std::nullopt;
    return qint64(value);
}

QByteArrayView trimSpacesAndTabs(QByteArrayView text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The first non-empty piece between ";" separators; what follows it (chunk extensions) is ignored.
QByteArrayView firstPiece(QByteArrayView line) {
    while (!line.isEmpty()) {
        const qsizetype semicolon = line.indexOf(';');
        if (semicolon < 0) return line;
        if (semicolon > 0) return line.first(semicolon);
        line = line.sliced(1);
    }
    return {};
}

} // namespace

QByteArray Dechunker::feed(const QByteArray& bytes) {
    QByteArray output;
    if (phase == Phase::sizeLineTooLong) return output;
    if (phase == Phase::finished) {
        buffer += bytes;
        return output;
    }
    // Work on the new bytes in place when nothing is carried over (the common case for large
    // bodies), and keep only the undecoded tail for the next call.
    if (!buffer.isEmpty()) buffer += bytes;
    const QByteArray& input = buffer.isEmpty() ? bytes : buffer;
    qsizetype pos = 0;
    const auto keepRest = [&] {
        if (&input == &buffer)
            buffer.remove(0, pos);
        else
            buffer = input.sliced(pos);
        return output;
    };
    for (;;) {
        switch (phase) {
        case Phase::sizeLine: {
            const qsizetype end = input.indexOf("\r\n", pos);
            // Without its line end yet, the line may still be within the bound by its "\r".
            if ((end < 0 && input.size() - pos > maxSizeLineBytes + 1) || end - pos > maxSizeLineBytes) {
                phase = Phase::sizeLineTooLong;
                buffer.clear();
                return output;
            }
            if (end < 0) return keepRest();
            const QByteArrayView line(input.constData() + pos, end - pos);
            pos = end + 2;
            const std::optional<qint64> size = parseHex(trimSpacesAndTabs(firstPiece(line)));
            if (!size || *size <= 0) {
                phase = Phase::finished;
                return keepRest();
            }
            remaining = *size;
            phase = Phase::chunkData;
            break;
        }
        case Phase::chunkData: {
            const qsizetype available = input.size() - pos;
            if (available == 0) return keepRest();
            const qsizetype n = qsizetype(std::min<qint64>(available, remaining));
            if (output.isEmpty()) output.reserve(input.size() - pos);
            output.append(input.constData() + pos, n);
            pos += n;
            remaining -= n;
            if (remaining == 0) phase = Phase::chunkEnd;
            break;
        }
        case Phase::chunkEnd:
            // The two bytes after the data are skipped unverified.
            if (input.size() - pos < 2) return keepRest();
            pos += 2;
            phase = Phase::sizeLine;
            break;
        case Phase::finished:
        case Phase::sizeLineTooLong:
            return keepRest();
        }
    }
}

} // namespace tovra::engine
