// The dhcpd lease reader and the matching rules on arbitrary bytes.
#include "machines/library/VMLibrary.h"
#include "machines/library/access/LeaseFile.h"

#include <algorithm>
#include <cstdlib>

using namespace tovra::machines;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<DHCPLease> leases = LeaseFile::parseDhcpd(text);
    // Whatever matches must be one of the leases read, and have an address.
    for (const DHCPLease& lease : leases) {
        const auto address = VMLibrary::matchLease(leases, lease.hardwareAddress, lease.name, {});
        if (address &&
            (address->isEmpty() || std::none_of(leases.begin(), leases.end(),
                                                [&](const DHCPLease& l) { return l.address == *address; })))
            std::abort();
    }
    return 0;
}
