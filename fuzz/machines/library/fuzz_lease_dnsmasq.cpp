// The dnsmasq lease reader and the matching rules on arbitrary bytes.
#include "machines/library/VMLibrary.h"
#include "machines/library/access/LeaseFile.h"

#include <QHostAddress>
#include <cstdlib>

using namespace tovra::machines;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<DHCPLease> leases = LeaseFile::parseDnsmasq(text);
    for (const DHCPLease& lease : leases) {
        // Only IPv4 leases are read.
        if (QHostAddress(lease.address).protocol() != QAbstractSocket::IPv4Protocol) std::abort();
        const auto address = VMLibrary::matchLease(leases, lease.hardwareAddress, lease.name, {});
        // A lease with a readable MAC or a name is found by it; one with neither by nothing.
        const bool findable = !VMLibrary::normalize(lease.hardwareAddress).isEmpty() || !lease.name.isEmpty();
        if (findable != (address && !address->isEmpty())) std::abort();
    }
    return 0;
}
