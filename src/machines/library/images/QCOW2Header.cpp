#include "QCOW2Header.h"

#include "QCOW2.h"
#include "machines/library/base/FileDescriptor.h"
#include "machines/library/base/VMError.h"

#include <algorithm>
#include <cstring>

namespace tovra::machines {

namespace {

constexpr std::size_t kHeaderBytes = 112;
constexpr unsigned char kMagic[4] = {0x51, 0x46, 0x49, 0xFB};
constexpr std::uint64_t kSectorSize = 512;

constexpr std::uint64_t kDirtyFlag = 0x1;
constexpr std::uint64_t kCorruptFlag = 0x2;
constexpr std::uint64_t kExternalDataFlag = 0x4;
constexpr std::uint64_t kCompressionTypeFlag = 0x8;
constexpr std::uint64_t kExtendedL2Flag = 0x10;
constexpr std::uint64_t kKnownIncompatibleFlags =
    kDirtyFlag | kCorruptFlag | kExternalDataFlag | kCompressionTypeFlag | kExtendedL2Flag;

// The format allows 512 B to 2 MiB clusters; the mask arithmetic below relies on these bounds too.
constexpr unsigned kMinClusterBits = 9;
constexpr unsigned kMaxClusterBits = 21;
constexpr std::uint64_t kMaxSize = INT64_MAX;
// The same hard ceiling QEMU puts on an L1 table: 4 Mi entries, enough for a 256 TiB disk at 64 KiB clusters.
constexpr std::uint64_t kMaxL1Bytes = 32ULL << 20;

[[noreturn]] void fail(const QString& message) {
    throw VMError(message);
}

} // namespace

QCOW2Header QCOW2Header::read(const FileDescriptor& image) {
    using QCOW2::be32;
    using QCOW2::be64;
    unsigned char header[kHeaderBytes];
    if (image.readAt(header, kHeaderBytes, 0) < kHeaderBytes)
        fail(QStringLiteral("QCOW2 image is truncated"));
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) fail(QStringLiteral("Not a QCOW2 image"));
    const std::uint32_t version = be32(header, 4);
    if (version != 2 && version != 3)
        fail(QStringLiteral("Unsupported QCOW2 version ") + QString::number(version));
    if (be64(header, 8) != 0) fail(QStringLiteral("QCOW2 images with a backing file aren't supported"));

    const std::uint32_t clusterBits = be32(header, 20);
    const std::uint64_t size = be64(header, 24);
    if (be32(header, 32) != 0) fail(QStringLiteral("Encrypted QCOW2 images aren't supported"));
    const std::uint32_t l1Size = be32(header, 36);
    const std::uint64_t l1Offset = be64(header, 40);

    if (version == 3) {
        const std::uint64_t incompatible = be64(header, 72);
        const std::uint32_t headerLength = be32(header, 100);
        if (incompatible & kExtendedL2Flag)
            fail(QStringLiteral("QCOW2 extended L2 entries aren't supported"));
        if ((incompatible & kCompressionTypeFlag) && headerLength >= 105 && header[104] != 0)
            fail(QStringLiteral("QCOW2 zstd compression isn't supported"));
        // Guest data would live in another file; reading this one would give a wrong disk.
        if (incompatible & kExternalDataFlag)
            fail(QStringLiteral("QCOW2 images with an external data file aren't supported"));
        // Unknown incompatible bits change how the image must be read, so it can't be read safely.
        if (incompatible & ~kKnownIncompatibleFlags)
            fail(QStringLiteral("QCOW2 image uses features that aren't supported"));
    }

    if (clusterBits < kMinClusterBits || clusterBits > kMaxClusterBits)
        fail(QStringLiteral("Unsupported QCOW2 cluster size (cluster_bits %1)").arg(clusterBits));
    if (size > kMaxSize) fail(QStringLiteral("QCOW2 virtual size is too large"));

    QCOW2Header g;
    g.clusterBits = clusterBits;
    g.clusterSize = 1ULL << clusterBits;
    g.entriesPerTable = g.clusterSize / 8;
    g.offsetBits = 70 - clusterBits;
    g.offsetMask = (1ULL << g.offsetBits) - 1;
    g.sectorMask = (1ULL << (clusterBits - 8)) - 1;
    g.maxCompressedLength = (g.sectorMask + 1) * kSectorSize;
    g.size = size;
    // Refused before the table is read or any memory is set aside for it.
    if (std::uint64_t(l1Size) * 8 > kMaxL1Bytes) fail(QStringLiteral("QCOW2 L1 table is too large"));
    g.l1Size = l1Size;
    // The whole table must be in the file, but entries past the virtual size map nothing the
    // guest can see, so their L2 tables are never read.
    const std::uint64_t bytesPerTable = g.clusterSize * g.entriesPerTable;
    const std::uint64_t needed = size / bytesPerTable + (size % bytesPerTable != 0 ? 1 : 0);
    g.l1Entries = std::min<std::uint64_t>(l1Size, needed);
    g.l1Offset = l1Offset;
    return g;
}

} // namespace tovra::machines
