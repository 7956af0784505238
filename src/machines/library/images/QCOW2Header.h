#pragma once

#include <cstdint>

namespace tovra::machines {

class FileDescriptor;

// What a QCOW2 header says, checked, with every derived quantity worked out once.
struct QCOW2Header {
    unsigned clusterBits = 0;
    std::uint64_t clusterSize = 0;
    std::uint64_t entriesPerTable = 0; // L2 entries; every L2 table fills one cluster
    unsigned offsetBits = 0;           // of a compressed cluster's descriptor
    std::uint64_t offsetMask = 0;
    std::uint64_t sectorMask = 0;
    std::uint64_t maxCompressedLength = 0;
    std::uint64_t size = 0;      // virtual disk size: the output's length
    std::uint64_t l1Size = 0;    // entries the header declares
    std::uint64_t l1Entries = 0; // of those, the ones the virtual size reaches
    std::uint64_t l1Offset = 0;

    // Reads and checks the header at the start of `image`. The checks run in a fixed order, so an
    // image with several faults always gets the same message, and the L1 table's size is bounded
    // before anything reads it. Throws VMError.
    static QCOW2Header read(const FileDescriptor& image);
};

} // namespace tovra::machines
