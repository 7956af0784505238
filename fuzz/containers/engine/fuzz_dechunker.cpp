// The chunk decoder must never fail on hostile framing, and where reads split the input must not
// change what it decodes: each input is fed whole and again in pieces, and the results must agree.
#include "containers/engine/Dechunker.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using tovra::engine::Dechunker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the piece sizes; the rest is the body.
    unsigned seed = data[0];
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    Dechunker whole;
    const QByteArray expected = whole.feed(body);

    Dechunker pieces;
    QByteArray decoded;
    for (qsizetype at = 0; at < body.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype length = std::min<qsizetype>(body.size() - at, 1 + (seed >> 16) % 17);
        decoded += pieces.feed(body.sliced(at, length));
        at += length;
    }
    if (decoded != expected || pieces.phase != whole.phase || pieces.remaining != whole.remaining ||
        pieces.buffer != whole.buffer)
        std::abort();
    return 0;
}
