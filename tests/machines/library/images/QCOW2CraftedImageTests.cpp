// The converter on images crafted byte by byte: entries qemu-img never writes, and hostile headers.
#include "../support/QCOW2TestImages.h"
#include "TempDir.h"
#include "machines/library/base/VMError.h"
#include "machines/library/images/QCOW2.h"

#include <QFileInfo>
#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace tovra::machines;
using namespace tovra::test::qcow2;
using tovra::test::TempDir;

namespace {

constexpr unsigned kBits = 9; // 512-byte clusters keep every fixture a few KB
// Has to stay equal to 1 << kBits. An L2 table of this size holds 512 / 8 = 64 entries, so one L1
// entry covers 64 * 512 = 32768 bytes; the disk sizes and L1 counts below follow from that.
constexpr qsizetype kCluster = 512;

QByteArray filled(char byte, qsizetype length = kCluster) {
    return QByteArray(length, byte);
}

// What a conversion left behind, copied out because the directory it ran in is gone by the time
// the test looks. `output` and `allocated` are meant to be read only once `error` is known to be
// empty.
struct Result {
    std::string error; // "" on success
    QByteArray output;
    std::uint64_t allocated = 0;
    std::vector<double> progress;
};

// Each call works in its own temporary directory, so no output from an earlier case can pass for
// this one's. Exceptions become text, with a prefix for anything but a VMError, so a crafted image
// that triggers an unexpected exception fails its comparison with a readable reason.
Result convertBytes(const QByteArray& image) {
    TempDir dir;
    const QString source = dir.write(QStringLiteral("image.qcow2"), image);
    const QString destination = dir.filePath(QStringLiteral("out.raw"));
    Result result;
    try {
        QCOW2::convert(source, destination, [&](double fraction) { result.progress.push_back(fraction); });
    } catch (const VMError& error) {
        result.error = error.message().toStdString();
    } catch (const std::exception& error) {
        result.error = std::string("other exception: ") + error.what();
    }
    // Contents and allocation have to be read here, while `dir` still exists.
    result.output = readAll(destination);
    result.allocated = allocatedBytes(destination);
    return result;
}

// The disk is 2 * 512 + 100 = 1124 bytes, so guest cluster 2 is stored whole but only its first
// 100 bytes belong to the output. Cluster 1 has no entry and reads as zeros.
TEST(QCOW2CraftedImage, sizeNotAMultipleOfTheClusterCutsTheLastClusterAndIgnoresEntriesPastIt) {
    ImageBuilder image(kBits, 2 * kCluster + 100, 1);
    image.dataCluster(0, filled('a'));
    image.dataCluster(2, filled('c'));
    // Past the virtual size: never read, even though it points far outside the file.
    image.setEntry(3, 0x00FF'FFFF'FFFF'FE00ULL);
    const Result r = convertBytes(image.bytes);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.output, filled('a') + filled('\0') + filled('c', 100));
}

// The 64 clusters fill exactly one L2 table. Four kinds of entry must all read as zeros: no entry
// at all, the zero flag over stored data, a flag without an offset, and a data cluster that holds
// only zeros.
TEST(QCOW2CraftedImage, holesZeroFlagsAndZeroDataAreNeverWritten) {
    ImageBuilder image(kBits, 64 * kCluster, 1);
    const std::uint64_t hidden = image.dataCluster(1, filled('h'));
    image.setEntry(1, hidden | 1); // zero flag over real data: reads as zeroes
    image.setEntry(2, 1ULL << 63); // copied flag, host offset 0: unallocated
    image.dataCluster(3, filled('\0'));
    image.dataCluster(40, filled('d'));
    const Result r = convertBytes(image.bytes);
    ASSERT_EQ(r.error, "");
    QByteArray expected(64 * kCluster, '\0');
    expected.replace(40 * kCluster, kCluster, filled('d'));
    EXPECT_EQ(r.output, expected);
    // Cluster 40 starts at 40 * 512 = 20480, in the sixth 4 KiB block of the file, while clusters
    // 1 to 3 lie in the first. On a file system with 4 KiB blocks, writing out any of those three
    // would allocate a second block and pass the limit.
    EXPECT_LE(r.allocated, 4096u);
}

TEST(QCOW2CraftedImage, compressedClusters) {
    // `skew` moves the stream's start within its sector, and `extraSectors` makes the descriptor
    // claim more sectors than the stream needs. `streamAtEndOfFile` decides whether anything
    // follows the stream in the file.
    struct Case {
        const char* name;
        QByteArray stream;
        int skew;
        std::uint64_t extraSectors;
        bool streamAtEndOfFile;
        const char* error; // nullptr: converts to `cluster`
        QByteArray cluster;
    };
    QByteArray mixed;
    // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, so most misplaced
    // bytes show up in the comparison.
    for (int i = 0; i < kCluster; ++i)
        mixed.append(char(i * 7));
    // Decodes to 513 bytes, one more than a cluster, the smallest excess the converter has to
    // refuse.
    const QByteArray tooLong = storedDeflate(mixed + "x");
    const QByteArray garbage("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    const Case cases[] = {
        {"whole cluster", storedDeflate(mixed), 0, 0, false, nullptr, mixed},
        // 300 bytes into a sector, the 517-byte stream ends in the next one: length 2 * 512 - 300.
        {"starts mid-sector", storedDeflate(mixed), 300, 0, false, nullptr, mixed},
        {"ends early: the tail is zero", storedDeflate("abc"), 0, 0, false, nullptr,
         QByteArray("abc") + QByteArray(kCluster - 3, '\0')},
        {"descriptor runs past the end of the file", storedDeflate("abc"), 17, 1, true, nullptr,
         QByteArray("abc") + QByteArray(kCluster - 3, '\0')},
        {"decodes to nothing",
         storedDeflate(QByteArray()),
         0,
         0,
         false,
         "Couldn't decompress a QCOW2 cluster",
         {}},
        {"not DEFLATE", garbage, 0, 0, false, "Couldn't decompress a QCOW2 cluster", {}},
        {"more than a cluster", tooLong, 0, 0, false, "Couldn't decompress a QCOW2 cluster", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder image(kBits, 3 * kCluster, 1);
        image.dataCluster(0, filled('a'));
        // The order of the calls sets the order in the file. With cluster 2 stored first, the
        // compressed stream comes last, and the extra sector in its descriptor lies beyond the end
        // of the file. That must be tolerated, since the stream itself is complete.
        if (c.streamAtEndOfFile) {
            image.dataCluster(2, filled('b'));
            image.compressedCluster(1, c.stream, c.skew, c.extraSectors);
        } else {
            image.compressedCluster(1, c.stream, c.skew, c.extraSectors);
            // Whatever follows the stream in its last sector belongs to someone else.
            image.append(filled('\x55', 700), false);
            image.dataCluster(2, filled('b'));
        }
        const Result r = convertBytes(image.bytes);
        if (c.error) {
            EXPECT_EQ(r.error, std::string(c.error));
            // A failed conversion has no output worth comparing.
            continue;
        }
        ASSERT_EQ(r.error, "");
        // The plain clusters on both sides show that decoding the middle one didn't spill over
        // into its neighbours.
        EXPECT_EQ(r.output, filled('a') + c.cluster + filled('b'));
    }
}

// Neighbouring compressed clusters are decoded together and, when they follow each other in the
// file, read at once: every layout must still give each guest cluster its own stream's bytes. The
// streams end the file, so the last descriptor always reaches past its end (by 507 bytes: a
// 517-byte stream counted in whole sectors).
TEST(QCOW2CraftedImage, runsOfCompressedClustersInAnyLayout) {
    // Each cluster gets its own pattern: byte 0 is 1 in cluster 0, 32 in cluster 1 and 63 in
    // cluster 2. As 31 is odd, the patterns differ for all cluster numbers used here, so two
    // swapped streams can't go unnoticed.
    const auto content = [](int cluster) {
        QByteArray bytes;
        for (int i = 0; i < kCluster; ++i)
            bytes.append(char(i * 13 + cluster * 31 + 1));
        return bytes;
    };
    struct Case {
        const char* name;
        int clusters;               // guest clusters, all compressed unless a hole
        std::vector<int> fileOrder; // guest clusters in the order their streams are stored
        std::vector<int> holes;     // guest clusters left unallocated
        int skew;                   // bytes between neighbouring streams
    };
    // Gives 0 to n - 1, the order in which guest and file positions agree.
    const auto ascending = [](int n) {
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i)
            order[i] = i;
        return order;
    };
    const Case cases[] = {
        {"one after another in the file", 8, ascending(8), {}, 0},
        {"apart in the file", 8, ascending(8), {}, 700},
        {"stored backwards", 8, {7, 6, 5, 4, 3, 2, 1, 0}, {}, 0},
        {"more than one batch", 37, ascending(37), {}, 0},
        {"a hole splits the run", 9, {0, 1, 2, 3, 5, 6, 7, 8}, {4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single L1 entry is enough as long as a case has no more than 64 clusters; the largest
        // here has 37.
        ImageBuilder image(kBits, std::uint64_t(c.clusters) * kCluster, 1);
        // The loop order decides where a stream lies in the file, while `cluster` decides which L2
        // entry points to it. Holes are missing from `fileOrder`, so their entries stay
        // unallocated.
        for (const int cluster : c.fileOrder) {
            if (c.skew > 0) image.append(filled('\x55', c.skew), false);
            image.compressedCluster(cluster, storedDeflate(content(cluster)));
        }
        const Result r = convertBytes(image.bytes);
        ASSERT_EQ(r.error, "");
        // Built in guest order whatever the order in the file, since the layout must not show in
        // the output.
        QByteArray expected;
        for (int i = 0; i < c.clusters; ++i)
            expected +=
                std::find(c.holes.begin(), c.holes.end(), i) != c.holes.end() ? filled('\0') : content(i);
        EXPECT_EQ(r.output, expected);
    }
}

TEST(QCOW2CraftedImage, compressionTypeBitWithDeflateConverts) {
    // `headerLength` and `compressionType` go into the header as they are; `error` is nullptr
    // where the image must convert.
    struct Case {
        const char* name;
        std::uint32_t headerLength;
        char compressionType;
        const char* error;
    };
    // The second row sets the type byte to 1, yet it has to convert: a header of 104 bytes covers
    // offsets 0 to 103, so the byte at 104 isn't part of it and must not be taken for a
    // compression type.
    const Case cases[] = {
        {"compression_type 0", 112, 0, nullptr},
        {"header too short to carry compression_type", 104, 1, nullptr},
        {"compression_type 1 (zstd)", 112, 1, "QCOW2 zstd compression isn't supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder image(kBits, kCluster, 1);
        image.compressedCluster(0, storedDeflate(filled('z')));
        // Sets the incompatible feature bit that announces a compression type. The bit alone is no
        // reason to refuse, as the type may still be DEFLATE.
        put64(image.bytes, 72, 0x8);
        put32(image.bytes, 100, c.headerLength);
        image.bytes[104] = c.compressionType;
        const Result r = convertBytes(image.bytes);
        EXPECT_EQ(r.error, c.error ? std::string(c.error) : std::string());
        if (!c.error) {
            EXPECT_EQ(r.output, filled('z'));
        }
    }
}

TEST(QCOW2CraftedImage, progressOncePerL1EntryThenOne) {
    // The disk spans four full L2 tables. Cluster 3 * 64 + 5 = 197 belongs to the fourth L1 entry,
    // at byte 197 * 512 = 100864, and the second and third entries stay empty but still have to
    // report progress.
    const std::uint64_t perTable = 64 * kCluster; // 64 entries of 512 bytes
    ImageBuilder image(kBits, 4 * perTable, 4);
    image.dataCluster(0, filled('a'));
    image.dataCluster(3 * 64 + 5, filled('b'));
    Result r = convertBytes(image.bytes);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.progress, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(r.output.size(), qsizetype(4 * perTable));
    EXPECT_EQ(r.output.mid(qsizetype((3 * 64 + 5) * kCluster), kCluster), filled('b'));

    // No L1 table at all: one hole of the full size and a single report.
    ImageBuilder empty(kBits, 10 * 1024 * 1024 + 7, 0);
    // The size isn't a multiple of 512, so the hole has to get its exact length, 10485767 bytes,
    // without any cluster being written. With no L1 entries there is no 0.0 either, just the
    // closing 1.0.
    r = convertBytes(empty.bytes);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.output, QByteArray(10 * 1024 * 1024 + 7, '\0'));
    EXPECT_EQ(r.allocated, 0u);
    EXPECT_EQ(r.progress, std::vector<double>{1.0});
}

// Several faults at once: the first check in the fixed order decides, and nothing is written.
TEST(QCOW2CraftedImage, headerChecksRunInOrderBeforeAnyOutput) {
    // `patch` damages a valid image of one cluster; `error` is nullptr where the damage has to be
    // ignored.
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> patch;
        const char* error;
    };
    // The "before" rows break neighbouring checks together, so each pins the order of one pair,
    // and together they fix the chain from magic to cluster size. In the feature field at offset
    // 72, 0x18 sets both the compression type bit (0x8) and the extended L2 bit (0x10). The
    // remaining rows try single feature bits: 0x4 and 0x40 are refused, while 0x3, dirty and
    // corrupt together, must not stop a read.
    const Case cases[] = {
        {"magic before version",
         [](QByteArray& b) {
             b[0] = 'X';
             put32(b, 4, 9);
         },
         "Not a QCOW2 image"},
        {"version before backing file",
         [](QByteArray& b) {
             put32(b, 4, 4);
             put64(b, 8, 4096);
         },
         "Unsupported QCOW2 version 4"},
        {"backing file before encryption",
         [](QByteArray& b) {
             put64(b, 8, 4096);
             put32(b, 32, 2);
         },
         "QCOW2 images with a backing file aren't supported"},
        {"encryption before extended L2",
         [](QByteArray& b) {
             put32(b, 32, 1);
             put64(b, 72, 0x18);
             b[104] = 1;
         },
         "Encrypted QCOW2 images aren't supported"},
        {"extended L2 before zstd",
         [](QByteArray& b) {
             put64(b, 72, 0x18);
             b[104] = 1;
         },
         "QCOW2 extended L2 entries aren't supported"},
        {"zstd before cluster size",
         [](QByteArray& b) {
             put64(b, 72, 0x8);
             b[104] = 1;
             put32(b, 20, 30);
         },
         "QCOW2 zstd compression isn't supported"},
        // Version 2 headers have no feature fields: whatever lies there is ignored.
        {"version 2 ignores feature bits",
         [](QByteArray& b) {
             put32(b, 4, 2);
             put64(b, 72, 0x18);
         },
         nullptr},
        {"external data file", [](QByteArray& b) { put64(b, 72, 0x4); },
         "QCOW2 images with an external data file aren't supported"},
        {"unknown incompatible feature", [](QByteArray& b) { put64(b, 72, 0x40); },
         "QCOW2 image uses features that aren't supported"},
        {"dirty and corrupt bits are harmless for reading", [](QByteArray& b) { put64(b, 72, 0x3); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder image(kBits, kCluster, 1);
        image.dataCluster(0, filled('a'));
        c.patch(image.bytes);
        TempDir dir;
        const QString source = dir.write(QStringLiteral("image.qcow2"), image.bytes);
        // The old contents serve both outcomes: a refusal must leave them as they are, and a
        // success must replace them completely with the converted cluster.
        const QString destination = dir.write(QStringLiteral("out.raw"), "keep me");
        std::string error;
        // Only VMError is caught, so any other exception leaves the test body and fails the test.
        try {
            QCOW2::convert(source, destination);
        } catch (const VMError& e) {
            error = e.message().toStdString();
        }
        if (!c.error) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(readAll(destination), filled('a'));
            continue;
        }
        EXPECT_EQ(error, std::string(c.error));
        EXPECT_EQ(readAll(destination), QByteArray("keep me"));
    }
}

// QEMU's own bound on the L1 table (32 MiB of entries) is held before the table is read: a
// header alone, declaring one entry more, is refused as too large, not as truncated.
TEST(QCOW2CraftedImage, l1TableOverTheBoundIsRefusedBeforeReading) {
    // That is 33554432 / 8 = 4194304 entries. The two rows stand on both sides of the limit: one
    // entry more is refused for its count, while the limit itself passes that check and then fails
    // because the table isn't in the file.
    const std::uint32_t bound = (32u << 20) / 8;
    for (const auto& [entries, error] : {std::pair{bound + 1, "QCOW2 L1 table is too large"},
                                         std::pair{bound, "QCOW2 image is truncated"}}) {
        SCOPED_TRACE(entries);
        ImageBuilder image(kBits, kCluster, 1);
        put32(image.bytes, 36, entries);
        TempDir dir;
        // Keeps the 112-byte header and nothing else, so a check that tried to read the table
        // first would report truncation in both rows.
        const QString source = dir.write(QStringLiteral("image.qcow2"), image.bytes.left(112));
        const QString destination = dir.write(QStringLiteral("out.raw"), "keep me");
        std::string message;
        try {
            QCOW2::convert(source, destination);
        } catch (const VMError& e) {
            message = e.message().toStdString();
        }
        EXPECT_EQ(message, error);
        EXPECT_EQ(readAll(destination), QByteArray("keep me"));
    }
}

// Headers and tables that lie: every one ends in a VMError, without a large allocation or a crash.
TEST(QCOW2CraftedImage, hostileImagesEndInAnError) {
    const char* const truncated = "QCOW2 image is truncated";
    const char* const corrupt = "QCOW2 image is corrupt";
    struct Case {
        // `patch` gets the builder and not just the bytes, because several cases need the L1
        // table's offset or set an L2 entry. `bits` lets a case choose larger clusters.
        const char* name;
        std::function<void(ImageBuilder&)> patch;
        const char* error;
        unsigned bits = kBits;
    };
    // Two rows depend on their numbers. An L1 offset of ~0 - 4 is 2^64 - 5, and adding the 8 bytes
    // of the table wraps to 3, so a bounds check on the plain sum would accept it. The L2 offset
    // of 512 needs 4096-byte clusters to fall within the header's cluster; with 512-byte ones it
    // would be the start of the second cluster.
    const Case cases[] = {
        {"huge l1_size and size",
         [](ImageBuilder& b) {
             put32(b.bytes, 36, 0xFFFFFFFF);
             put64(b.bytes, 24, 1ULL << 62);
         },
         "QCOW2 L1 table is too large"},
        {"huge l1_size, L1 past the end of the file",
         [](ImageBuilder& b) {
             // A disk of 2^35 bytes needs 2^35 / 32768 = 1048576 entries, well within the limit,
             // so here only the declared count can cause the refusal.
             put32(b.bytes, 36, 0xFFFFFFFF);
             put64(b.bytes, 24, 1ULL << 35);
         },
         "QCOW2 L1 table is too large"},
        // The table as declared runs past the end, though the entries the size needs are there.
        {"l1_size past the end of the file", [](ImageBuilder& b) { put32(b.bytes, 36, 1000); }, truncated},
        {"l1_size one entry past the end of the file",
         [](ImageBuilder& b) { put32(b.bytes, 36, std::uint32_t((b.bytes.size() - b.l1Offset()) / 8 + 1)); },
         truncated},
        {"size beyond any file", [](ImageBuilder& b) { put64(b.bytes, 24, ~0ULL); },
         "QCOW2 virtual size is too large"},
        {"L1 offset past the end", [](ImageBuilder& b) { put64(b.bytes, 40, 1ULL << 40); }, truncated},
        {"L1 offset overflows", [](ImageBuilder& b) { put64(b.bytes, 40, ~0ULL - 4); }, truncated},
        {"L1 inside the header", [](ImageBuilder& b) { put64(b.bytes, 40, 64); }, corrupt},
        {"L2 past the end",
         [](ImageBuilder& b) { put64(b.bytes, qsizetype(b.l1Offset()), 0x00FF'FFFF'FFFF'FE00ULL); },
         truncated},
        {"L2 inside the header", [](ImageBuilder& b) { put64(b.bytes, qsizetype(b.l1Offset()), 512); },
         corrupt, 12},
        {"L2 is the L1 table", [](ImageBuilder& b) { put64(b.bytes, qsizetype(b.l1Offset()), b.l1Offset()); },
         corrupt},
        {"data past the end", [](ImageBuilder& b) { b.setEntry(1, 0x0000'FFFF'FFFF'FE00ULL); }, truncated},
        {"data cut short", [](ImageBuilder& b) { b.bytes.chop(1); }, truncated},
        {"compressed data far past the end",
         [](ImageBuilder& b) { b.setEntry(1, (1ULL << 62) | (1ULL << 61) | 0x0FFF'FFFF'FFFF'FFFFULL); },
         "Couldn't decompress a QCOW2 cluster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four guest clusters under one L1 entry. Clusters 0 and 2 hold data and entry 1 stays
        // free for cases that point it somewhere impossible. Cluster 2 is stored last, so cutting
        // a single byte off the file damages its data and none of the tables.
        ImageBuilder image(c.bits, 4ULL << c.bits, 1);
        image.dataCluster(0, filled('a'));
        image.dataCluster(2, filled('b'));
        c.patch(image);
        const Result r = convertBytes(image.bytes);
        EXPECT_EQ(r.error, c.error ? std::string(c.error) : std::string());
    }
}

} // namespace
