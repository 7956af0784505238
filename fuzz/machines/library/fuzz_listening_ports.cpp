// The reader of a guest's /proc/net/tcp and tcp6 (text that comes from inside the guest) on
// arbitrary bytes.
#include "machines/library/access/ListeningPorts.h"

#include <cstdlib>

using namespace tovra::machines;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<ListeningPorts::Port> ports =
        ListeningPorts::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    // One entry per port, ascending, never port 0.
    for (qsizetype i = 0; i < ports.size(); ++i)
        if (ports[i].port == 0 || (i > 0 && ports[i - 1].port >= ports[i].port)) std::abort();
    return 0;
}
