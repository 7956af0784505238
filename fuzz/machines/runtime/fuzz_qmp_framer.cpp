// QEMU's monitor stream split into messages: however the bytes are cut into reads, the same JSON
// objects come out, never more than the stream has line ends.
#include "machines/runtime/qemu/QmpClient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using tovra::machines::QmpFramer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    unsigned seed = data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    QmpFramer whole;
    const QList<QJsonObject> expected = whole.feed(stream);
    if (expected.size() > stream.count('\n')) std::abort();

    QmpFramer pieces;
    QList<QJsonObject> messages;
    for (qsizetype at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype length = std::min<qsizetype>(stream.size() - at, 1 + (seed >> 16) % 29);
        messages += pieces.feed(stream.sliced(at, length));
        at += length;
    }
    if (messages != expected) std::abort();
    return 0;
}
