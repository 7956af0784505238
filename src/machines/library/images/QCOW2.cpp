#include "QCOW2.h"

#include "ClusterCopier.h"
#include "QCOW2Header.h"
#include "machines/library/base/FileDescriptor.h"
#include "machines/library/base/VMError.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tovra::machines::QCOW2 {
namespace {

constexpr std::uint64_t kTableOffsetMask = 0x00FFFFFFFFFFFE00ULL;
constexpr std::uint64_t kCompressedFlag = 1ULL << 62;
constexpr std::uint64_t kZeroFlag = 1;
constexpr std::uint64_t kSectorSize = 512;

[[noreturn]] void truncated() {
    throw VMError(QStringLiteral("QCOW2 image is truncated"));
}

[[noreturn]] void corrupt() {
    throw VMError(QStringLiteral("QCOW2 image is corrupt"));
}

bool overlaps(std::uint64_t a, std::uint64_t aLength, std::uint64_t b, std::uint64_t bLength) {
    return aLength != 0 && bLength != 0 && a < b + bLength && b < a + aLength;
}

} // namespace

void convert(const QString& source, const QString& destination, std::function<void(double)> progress,
             Then then) {
    const FileDescriptor input = FileDescriptor::open(source, O_RDONLY);
    const QCOW2Header g = QCOW2Header::read(input);

    const off_t end = ::lseek(input.get(), 0, SEEK_END);
    if (end < 0) input.fail("Couldn't read", errno);
    const auto fileLength = static_cast<std::uint64_t>(end);

    // The table as the header declares it, all of it, must lie within the file; checked before
    // the destination is touched.
    const std::uint64_t l1Bytes = g.l1Size * 8;
    if (g.l1Offset > fileLength || l1Bytes > fileLength - g.l1Offset) truncated();
    if (overlaps(g.l1Offset, l1Bytes, 0, g.clusterSize)) corrupt();
    std::vector<unsigned char> l1(l1Bytes);
    if (input.readAt(l1.data(), l1Bytes, g.l1Offset) < l1Bytes) truncated();

    // A new file, not the old one truncated: an old file of that name may be linked elsewhere.
    ::unlink(QFile::encodeName(destination).constData());
    const FileDescriptor output = FileDescriptor::open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<unsigned char> l2(g.clusterSize);
    {
        ClusterCopier copier(g, input, output, then == Then::Sync);
        const std::uint64_t bytesPerTable = g.clusterSize * g.entriesPerTable;
        for (std::uint64_t i = 0; i < g.l1Entries; ++i) {
            if (progress) progress(static_cast<double>(i) / static_cast<double>(g.l1Entries));
            const std::uint64_t l2Offset = be64(l1, i * 8) & kTableOffsetMask;
            if (l2Offset == 0) continue;
            if (l2Offset > fileLength || g.clusterSize > fileLength - l2Offset) truncated();
            // An L2 table inside the header or the L1 table would read metadata as cluster addresses.
            if (overlaps(l2Offset, g.clusterSize, 0, g.clusterSize) ||
                overlaps(l2Offset, g.clusterSize, g.l1Offset, l1Bytes))
                corrupt();
            if (input.readAt(l2.data(), g.clusterSize, l2Offset) < g.clusterSize) truncated();

            const std::uint64_t tableGuestOffset = i * bytesPerTable;
            for (std::uint64_t j = 0; j < g.entriesPerTable; ++j) {
                const std::uint64_t guestOffset = tableGuestOffset + j * g.clusterSize;
                if (guestOffset >= g.size) break;
                const std::uint64_t entry = be64(l2, j * 8);
                if (entry & kCompressedFlag) {
                    const std::uint64_t sectors = ((entry >> g.offsetBits) & g.sectorMask) + 1;
                    const std::uint64_t length = sectors * kSectorSize - (entry & (kSectorSize - 1));
                    // The width of the sector count already caps the length at two clusters; the
                    // read buffers are sized on that promise, so it is held here explicitly.
                    if (length > g.maxCompressedLength) corrupt();
                    copier.addCompressed(guestOffset, entry & g.offsetMask, length);
                    continue;
                }
                const std::uint64_t hostOffset = entry & kTableOffsetMask;
                if (hostOffset == 0 || (entry & kZeroFlag)) {
                    copier.flushRun();
                    continue;
                }
                if (hostOffset > fileLength || g.clusterSize > fileLength - hostOffset) truncated();
                copier.addCluster(guestOffset, hostOffset, g.clusterSize);
            }
            copier.flushRun();
        }
        copier.finish();
    }

    output.resize(g.size);
    if (progress) progress(1.0);
}

} // namespace tovra::machines::QCOW2
