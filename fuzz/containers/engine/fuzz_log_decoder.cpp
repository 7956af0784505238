// A container writes what it likes into its log, and the engine frames it: the decoder must never
// fail on either, must decode the same lines however reads split the body, and must hand on no
// escape but a plain SGR and no control but tab.
#include "containers/engine/LogDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using tovra::engine::LogDecoder;
using tovra::engine::LogLine;

namespace {

bool onlyColours(const QByteArray& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x1b) {
            if (i + 1 >= text.size() || text[i + 1] != '[') return false;
            qsizetype j = i + 2;
            while (j < text.size() &&
                   ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':'))
                ++j;
            if (j >= text.size() || text[j] != 'm') return false;
            i = j;
        } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte: the framing (its low bit) and the seed of the piece sizes.
    const bool tty = data[0] & 1;
    unsigned seed = data[0];
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    LogDecoder whole(tty, true);
    QList<LogLine> expected;
    whole.feed(body, expected);
    whole.finish(expected);

    LogDecoder pieces(tty, true);
    QList<LogLine> decoded;
    for (qsizetype at = 0; at < body.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype length = std::min<qsizetype>(body.size() - at, 1 + (seed >> 16) % 17);
        pieces.feed(body.sliced(at, length), decoded);
        at += length;
    }
    pieces.finish(decoded);
    if (decoded != expected) std::abort();
    for (const LogLine& line : decoded)
        if (!onlyColours(line.text) || (line.stream != 1 && line.stream != 2)) std::abort();
    return 0;
}
