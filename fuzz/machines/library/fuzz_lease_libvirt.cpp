// libvirt's lease status file (JSON) and the matching rules on arbitrary bytes.
#include "machines/library/VMLibrary.h"
#include "machines/library/access/LibvirtStatusFile.h"

#include <QHostAddress>
#include <cstdlib>

using namespace tovra::machines;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<DHCPLease> leases =
        LibvirtStatusFile::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const QString stranger = QStringLiteral("ff:ff:ff:ff:ff:fe");
    QStringList ours;
    bool allOurs = true;
    for (const DHCPLease& lease : leases) {
        // Only IPv4 leases are read.
        if (QHostAddress(lease.address).protocol() != QAbstractSocket::IPv4Protocol) std::abort();
        const auto address = VMLibrary::matchLease(leases, lease.hardwareAddress, lease.name, {});
        const QString mac = VMLibrary::normalize(lease.hardwareAddress);
        // A lease with a readable MAC or a name is found by it; one with neither by nothing.
        const bool findable = !mac.isEmpty() || !lease.name.isEmpty();
        if (findable != (address && !address->isEmpty())) std::abort();
        allOurs = allOurs && !mac.isEmpty() && mac != stranger;
        ours << lease.hardwareAddress;
    }
    // When every lease belongs to another machine of ours, a name never gives one away.
    for (const DHCPLease& lease : leases)
        if (allOurs && VMLibrary::matchLease(leases, stranger, lease.name, ours)) std::abort();
    return 0;
}
