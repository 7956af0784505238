// Decoding machine records from arbitrary bytes; whatever decodes must survive a round trip.
#include "machines/library/records/VMConfig.h"

#include <cstdlib>

using tovra::machines::VMConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto config = VMConfig::fromJSON(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!config) return 0;
    const QByteArray encoded = config->toJSON();
    const auto again = VMConfig::fromJSON(encoded);
    if (!again || !(*again == *config) || again->toJSON() != encoded) std::abort();
    return 0;
}
