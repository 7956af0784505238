#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace tovra::engine {

// Incremental decoder of the HTTP/1.1 chunked transfer coding. One per exchange; feed it the raw
// body bytes as they arrive, in any split, and it returns the data bytes they complete.
// Malformed sizes end decoding quietly (phase finished): the exchange keeps what it decoded. A
// size line longer than `maxSizeLineBytes` (its extensions included) stops decoding for good
// (phase sizeLineTooLong), with nothing more kept.
struct Dechunker {
    enum class Phase { sizeLine, chunkData, chunkEnd, finished, sizeLineTooLong };

    static constexpr qsizetype maxSizeLineBytes = 4096;

    QByteArray buffer; // undecoded input carried between calls
    qint64 remaining = 0;
    Phase phase = Phase::sizeLine;

    // Returns the decoded data completed by `bytes` (possibly empty). Once finished, the rest of the
    // input (trailers, anything after the last chunk) stays unread in `buffer`.
    QByteArray feed(const QByteArray& bytes);

    bool isFinished() const { return phase == Phase::finished; }

    bool operator==(const Dechunker&) const = default;
};

} // namespace tovra::engine
