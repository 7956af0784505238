// The response head parser takes whatever an engine (or anything listening on its socket) sends.
#include "containers/engine/ResponseHead.h"

#include <cstddef>
#include <cstdint>

using tovra::engine::ResponseHead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    // The exchange parses only what precedes the first blank line.
    const qsizetype marker = input.indexOf("\r\n\r\n");
    const ResponseHead head = ResponseHead::parse(marker < 0 ? input : input.first(marker));
    (void)head.isChunked();
    (void)head.contentLength();
    return 0;
}
