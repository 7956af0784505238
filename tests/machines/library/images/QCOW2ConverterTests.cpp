// The converter against the real tool: images made by qemu-img and qemu-io, outputs compared byte for
// byte with `qemu-img convert -O raw`, and the refusals qemu-img's own feature options produce.
#include "../support/QCOW2TestImages.h"
#include "TempDir.h"
#include "machines/library/base/VMError.h"
#include "machines/library/images/QCOW2.h"

#include <QFile>
#include <gtest/gtest.h>
#include <random>
#include <system_error>
#include <vector>

using namespace tovra::machines;
using namespace tovra::test::qcow2;
using tovra::test::TempDir;

namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body:
// inside a helper it would leave only the helper, and the test would run on without the tools. The
// last line has no semicolon because the caller's own ends the statement.
#define REQUIRE_QEMU_TOOLS()                                                                                 \
    if (!haveQemuImg())                                                                                      \
    GTEST_SKIP() << "qemu-img and qemu-io are missing; scripts/setup installs "                              \
                    "qemu-utils"

QString qemuImg() {
    return QStringLiteral("qemu-img");
}

// The converter's VMError message, "" on success, or the text of any other exception.
QString conversionError(const QString& source, const QString& destination,
                        std::vector<double>* progress = nullptr) {
    // A VMError gives its bare message, which the refusal tests compare exactly. Any other
    // exception gets a prefix, so it can't be mistaken for an expected refusal even if its text
    // happens to be the same.
    try {
        // The converter gets a callback on every call; without a `progress` vector the fractions
        // are simply dropped.
        QCOW2::convert(source, destination, [progress](double fraction) {
            if (progress) progress->push_back(fraction);
        });
        return {};
    } catch (const VMError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QStringLiteral("other exception: ") + QString::fromLocal8Bit(error.what());
    }
}

// A sparse raw disk with random data, text, explicit zeros and holes, including data in the last,
// partial cluster for every cluster size.
QString writeMixedRaw(const TempDir& dir, qint64 size, const QList<qint64>& randomAt,
                      const QList<qint64>& textAt) {
    // Resizing first fixes the length and leaves everything reading as zero, so ranges not written
    // below stay holes where the file system supports them. An empty path tells the caller that
    // the file couldn't be prepared.
    const QString path = dir.filePath(QStringLiteral("source.raw"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) return {};
    // The constant seed makes every run write the same bytes, so a failure can be reproduced.
    std::mt19937 random(1234);
    for (qint64 at : randomAt) {
        QByteArray bytes(70000, '\0');
        for (auto& byte : bytes)
            byte = char(random());
        // A start too close to the end is pulled back until all 70000 bytes fit. With a size of
        // 40001536, passing the size itself as the start gives 39931536, and the block ends
        // exactly on the disk's last byte.
        file.seek(std::min(at, size - bytes.size()));
        file.write(bytes);
    }
    for (qint64 at : textAt) {
        QByteArray text;
        for (int line = 0; text.size() < 300000; ++line)
            text += "line " + QByteArray::number(line) + ": the quick brown fox jumps over the lazy dog\n";
        // Nothing pulls text back as happens with the random blocks; it is cut at the end of the
        // disk instead, so `at` has to lie below `size`.
        file.seek(at);
        file.write(text.left(std::min<qint64>(text.size(), size - at)));
    }
    // `file` is closed as it goes out of scope on return, which flushes its buffer before the
    // caller hands the path to qemu-img.
    return path;
}

// One way of making the source image. `compat` is the text passed to qemu-img, where "0.10" makes
// a version 2 header and "1.1" a version 3 one.
struct RoundTrip {
    int clusterSize;
    const char* compat;
    bool compressed;
};

class QCOW2RoundTrip : public testing::TestWithParam<RoundTrip> {};

// Builds an image with qemu-img, disturbs it with qemu-io, then lets both qemu-img and the
// converter turn it back to raw. The reference comes from the disturbed image, not from the raw
// source, because the qemu-io writes change what the disk holds.
TEST_P(QCOW2RoundTrip, matchesQemuImgByteForByteAndStaysAsSparse) {
    REQUIRE_QEMU_TOOLS();
    const RoundTrip c = GetParam();
    TempDir dir;
    // Not a multiple of any cluster size above 512 bytes; qemu-img rounds sizes to whole sectors.
    const qint64 size = 40000000 + 512 * 3;
    // The size is 40001536 bytes: 610 clusters of 65536 and 24576 bytes more, or 19 clusters of
    // 2097152 and 155648 more. The third random block ends with the disk, so that cut last cluster
    // holds real data. Random bytes hardly compress while the text does, which gives the
    // compressed images both kinds of cluster.
    const QString raw = writeMixedRaw(dir, size, {0, 20000000, size}, {1000000, 5000000});
    ASSERT_FALSE(raw.isEmpty());
    const QString image = dir.filePath(QStringLiteral("image.qcow2"));
    QStringList args{
        QStringLiteral("convert"),
        QStringLiteral("-f"),
        QStringLiteral("raw"),
        QStringLiteral("-O"),
        QStringLiteral("qcow2"),
        QStringLiteral("-o"),
        QStringLiteral("cluster_size=%1,compat=%2").arg(c.clusterSize).arg(QLatin1String(c.compat))};
    if (c.compressed) args << QStringLiteral("-c");
    bool ok = false;
    QString out = runTool(qemuImg(), args << raw << image, &ok);
    ASSERT_TRUE(ok) << out.toStdString();
    // After conversion: zero clusters over data, data clusters that hold only zeros, and (in a
    // compressed image) standard clusters mixed with compressed ones.
    out = runTool(QStringLiteral("qemu-io"),
                  {QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-c"),
                   QStringLiteral("write -z 5100000 100000"), QStringLiteral("-c"),
                   QStringLiteral("write -P 0 3000000 131072"), QStringLiteral("-c"),
                   QStringLiteral("write -P 0x5a 30000000 70000"), image},
                  &ok);
    // The first write zeroes 5100000 to 5200000, inside the text that starts at 5000000. The
    // second stores 128 KiB of zeros at 3000000 and the third a pattern at 30000000, both in
    // ranges that were holes in the source.
    ASSERT_TRUE(ok) << out.toStdString();

    const QString reference = dir.filePath(QStringLiteral("reference.raw"));
    out = runTool(qemuImg(),
                  {QStringLiteral("convert"), QStringLiteral("-O"), QStringLiteral("raw"), image, reference},
                  &ok);
    ASSERT_TRUE(ok) << out.toStdString();

    const QString converted = dir.filePath(QStringLiteral("converted.raw"));
    std::vector<double> progress;
    ASSERT_EQ(conversionError(image, converted, &progress), "");
    EXPECT_EQ(QFileInfo(converted).size(), size);
    EXPECT_TRUE(sameContents(converted, reference));
    // Equal contents alone would also pass for a converter that writes every zero out. Comparing
    // allocated space with qemu-img's own output shows that zeros were left as holes.
    EXPECT_LE(allocatedBytes(converted), allocatedBytes(reference));

    // At least a start and an end report must arrive, and the fractions may repeat but never go
    // back.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

// Cluster sizes run from 512 bytes (cluster_bits 9) to 2097152 (cluster_bits 21), the two ends of
// the accepted range; the refusal cases further down try 8 and 22, just outside it.
INSTANTIATE_TEST_SUITE_P(ClusterSizesVersionsCompression, QCOW2RoundTrip,
                         testing::Values(RoundTrip{512, "0.10", false}, RoundTrip{512, "1.1", true},
                                         RoundTrip{4096, "1.1", false}, RoundTrip{4096, "0.10", true},
                                         RoundTrip{65536, "0.10", false}, RoundTrip{65536, "1.1", false},
                                         RoundTrip{65536, "0.10", true}, RoundTrip{65536, "1.1", true},
                                         RoundTrip{2097152, "1.1", false}, RoundTrip{2097152, "0.10", true}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the dotted `compat` text is turned into the header
                             // version: the first case becomes c512_v2_plain.
                             return QStringLiteral("c%1_v%2_%3")
                                 .arg(info.param.clusterSize)
                                 .arg(QLatin1String(info.param.compat) == QLatin1String("1.1") ? 3 : 2)
                                 .arg(info.param.compressed ? QStringLiteral("compressed")
                                                            : QStringLiteral("plain"))
                                 .toStdString();
                         });

// At 64 KiB clusters one L1 entry covers 512 MiB: a disk with data only past 1 GiB has empty L1 entries.
TEST(QCOW2Converter, emptyL1RangesStayHoles) {
    REQUIRE_QEMU_TOOLS();
    TempDir dir;
    const QString image = dir.filePath(QStringLiteral("image.qcow2"));
    bool ok = false;
    QString out = runTool(qemuImg(),
                          {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                           QStringLiteral("qcow2"), image, QStringLiteral("1200M")},
                          &ok);
    ASSERT_TRUE(ok) << out.toStdString();
    out = runTool(QStringLiteral("qemu-io"),
                  {QStringLiteral("-c"), QStringLiteral("write -P 0x77 1100M 100k"), image}, &ok);
    ASSERT_TRUE(ok) << out.toStdString();
    // Confirms that the image has the shape this test is about. 1200 MiB at 512 MiB per entry
    // needs three L1 entries, and data at 1100 MiB belongs to the third, so the first two must be
    // zero. If qemu-img laid the image out differently, the checks below would prove nothing about
    // empty entries.
    const QByteArray bytes = readAll(image);
    const std::uint64_t l1 = get64(bytes, 40);
    ASSERT_EQ(get32(bytes, 36), 3u);
    ASSERT_EQ(get64(bytes, qsizetype(l1)), 0u);
    ASSERT_EQ(get64(bytes, qsizetype(l1 + 8)), 0u);

    const QString reference = dir.filePath(QStringLiteral("reference.raw"));
    ok = false;
    out = runTool(qemuImg(),
                  {QStringLiteral("convert"), QStringLiteral("-O"), QStringLiteral("raw"), image, reference},
                  &ok);
    ASSERT_TRUE(ok) << out.toStdString();
    const QString converted = dir.filePath(QStringLiteral("converted.raw"));
    std::vector<double> progress;
    ASSERT_EQ(conversionError(image, converted, &progress), "");
    EXPECT_TRUE(sameContents(converted, reference));
    // The 100 KiB written touch two 64 KiB clusters, 128 KiB in all. The limit leaves room for
    // file system rounding but is far below what writing out an empty 512 MiB range would take.
    EXPECT_LE(allocatedBytes(converted), 256u * 1024);
    // One report as each of the three L1 entries starts, at 0/3, 1/3 and 2/3, then the closing 1.
    // Empty entries report too. The doubles are compared exactly.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3, 1.0}));
}

// Where in an image made by qemu-img its metadata and last data cluster lie.
struct Layout {
    // File offsets in bytes, used by the truncation cases to choose where to cut.
    std::uint64_t l1Offset = 0;
    std::uint64_t l2Offset = 0;
    std::uint64_t lastData = 0;
};

// Reads the header fields at 40 (L1 table offset) and 20 (cluster_bits), then follows the first L1
// entry only. That covers these 4 MiB images, since one L2 table of 64 KiB clusters maps 512 MiB.
// It expects an uncompressed image, because a compressed entry packs its offset differently.
Layout layoutOf(const QByteArray& bytes) {
    Layout layout;
    layout.l1Offset = get64(bytes, 40);
    // The mask keeps bits 9 to 55, the host offset, and drops the flag bits around it, such as the
    // copied flag in bit 63.
    layout.l2Offset = get64(bytes, qsizetype(layout.l1Offset)) & 0x00FFFFFFFFFFFE00ULL;
    // An L2 table fills one cluster with 8-byte entries, so 64 KiB clusters give 8192 of them.
    // Unallocated entries mask to 0 and can't win the maximum.
    const std::uint64_t cluster = 1ULL << get32(bytes, 20);
    for (std::uint64_t j = 0; j < cluster / 8; ++j)
        layout.lastData = std::max<std::uint64_t>(
            layout.lastData, get64(bytes, qsizetype(layout.l2Offset + j * 8)) & 0x00FFFFFFFFFFFE00ULL);
    return layout;
}

// Each case prepares an image (or returns a reason to skip) and names the message it must end with.
struct Refusal {
    // `make` returns the image's path, or an empty one with the reason in `skip`.
    // `refusedBeforeOutput` marks refusals that must come before the destination is touched; where
    // it is false only the message is checked.
    const char* name;
    std::function<QString(const TempDir&, QString* skip)> make;
    const char* message;
    bool refusedBeforeOutput;
};

// Makes a 4 MiB image, always under the same name in `dir`, so a caller wanting two images has to
// rename the first. On failure it returns an empty path and puts the tool's output in `failure`.
QString createImage(const TempDir& dir, const QStringList& extra, QString* failure, bool withData = true) {
    const QString image = dir.filePath(QStringLiteral("image.qcow2"));
    bool ok = false;
    QString out;
    // An encrypted image makes qemu-img time its key derivation by the thread's CPU clock, which
    // moves in scheduler ticks: a round shorter than a tick reads as no time at all, and qemu-img
    // gives up with this message. Another try measures again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        out = runTool(qemuImg(),
                      QStringList{QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2")}
                          << extra << image << QStringLiteral("4M"),
                      &ok);
        // Only the timing message earns another try; success or any other failure ends the loop,
        // and `ok` and `out` keep the last attempt's result.
        if (ok || !out.contains(QStringLiteral("Unable to get accurate CPU usage"))) break;
    }
    if (!ok) {
        *failure = out;
        return {};
    }
    // Without data the L1 table has nothing to point to, so cases that look into L2 tables or data
    // clusters need the 192 KiB written below, which is three 64 KiB clusters.
    if (!withData) return image;
    out = runTool(QStringLiteral("qemu-io"),
                  {QStringLiteral("-c"), QStringLiteral("write -P 0x42 0 192k"), image}, &ok);
    if (!ok) *failure = out;
    return ok ? image : QString();
}

// A plain image with its bytes changed by `patch`.
std::function<QString(const TempDir&, QString*)> patched(std::function<void(QByteArray&)> patch) {
    // `patch` is captured by value because the returned function runs much later, when the test
    // does. It gets the whole file as bytes, so it can shorten the image as well as change it.
    return [patch](const TempDir& dir, QString* skip) {
        const QString image = createImage(dir, {}, skip);
        // The reason is already in `skip`, and it lacks the "can't" prefix, so the test fails on
        // it instead of being skipped.
        if (image.isEmpty()) return image;
        QByteArray bytes = readAll(image);
        patch(bytes);
        writeAll(image, bytes);
        return image;
    };
}

// An image made with qemu-img's own options, and no data: writing into an encrypted one needs its key.
std::function<QString(const TempDir&, QString*)> withOptions(QStringList options,
                                                             bool skipIfUnsupported = false) {
    return [options, skipIfUnsupported](const TempDir& dir, QString* skip) {
        QString failure;
        const QString image = createImage(dir, options, &failure, false);
        // The prefix is what the test looks for when it decides to skip. It is added only for
        // options that a qemu-img build may lack; for the rest, a failure to create the image
        // fails the test.
        if (image.isEmpty())
            *skip = (skipIfUnsupported ? QStringLiteral("this qemu-img can't: ") : QString()) + failure;
        return image;
    };
}

class QCOW2Refusal : public testing::TestWithParam<Refusal> {};

TEST_P(QCOW2Refusal, endsWithItsMessage) {
    REQUIRE_QEMU_TOOLS();
    const Refusal c = GetParam();
    TempDir dir;
    QString skip;
    const QString image = c.make(dir, &skip);
    if (image.isEmpty() && skip.startsWith(QStringLiteral("this qemu-img can't")))
        GTEST_SKIP() << skip.toStdString();
    ASSERT_FALSE(image.isEmpty()) << skip.toStdString();

    // The destination exists beforehand with known contents, so a converter that opened or emptied
    // it before checking the header would be noticed.
    const QString destination = dir.write(QStringLiteral("out.raw"), "an older file");
    EXPECT_EQ(conversionError(image, destination), c.message);
    if (c.refusedBeforeOutput) {
        EXPECT_EQ(readAll(destination), QByteArray("an older file"));
    }
}

const char* const kTruncated = "QCOW2 image is truncated";

// The cases marked true concern the header: options of qemu-img or patched fields. The last three
// cut the file inside the L1 table, the L2 table and a data cluster, and are marked false. A
// cluster_bits of 64 matters beyond being out of range: shifting a 64-bit 1 by 64 is undefined in
// C++, so the value has to be refused before it is used as a shift.
INSTANTIATE_TEST_SUITE_P(
    Images, QCOW2Refusal,
    testing::Values(
        Refusal{"backingFile",
                [](const TempDir& dir, QString* skip) {
                    const QString base = createImage(dir, {}, skip);
                    if (base.isEmpty()) return base;
                    // createImage reuses its file name, so the base has to move away before the
                    // overlay is made.
                    QFile::rename(base, dir.filePath(QStringLiteral("base.qcow2")));
                    return createImage(dir,
                                       {QStringLiteral("-b"), dir.filePath(QStringLiteral("base.qcow2")),
                                        QStringLiteral("-F"), QStringLiteral("qcow2")},
                                       skip);
                },
                "QCOW2 images with a backing file aren't supported", true},
        Refusal{
            "luksEncryption",
            withOptions({QStringLiteral("--object"), QStringLiteral("secret,id=sec0,data=secret"),
                         QStringLiteral("-o"),
                         QStringLiteral("encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10")}),
            "Encrypted QCOW2 images aren't supported", true},
        Refusal{"extendedL2", withOptions({QStringLiteral("-o"), QStringLiteral("extended_l2=on")}),
                "QCOW2 extended L2 entries aren't supported", true},
        Refusal{"zstdCompression",
                withOptions({QStringLiteral("-o"), QStringLiteral("compression_type=zstd")}, true),
                "QCOW2 zstd compression isn't supported", true},
        Refusal{"badMagic", patched([](QByteArray& b) { b[3] = 'x'; }), "Not a QCOW2 image", true},
        Refusal{"version4", patched([](QByteArray& b) { put32(b, 4, 4); }), "Unsupported QCOW2 version 4",
                true},
        Refusal{"version1", patched([](QByteArray& b) { put32(b, 4, 1); }), "Unsupported QCOW2 version 1",
                true},
        Refusal{"clusterBits8", patched([](QByteArray& b) { put32(b, 20, 8); }),
                "Unsupported QCOW2 cluster size (cluster_bits 8)", true},
        Refusal{"clusterBits22", patched([](QByteArray& b) { put32(b, 20, 22); }),
                "Unsupported QCOW2 cluster size (cluster_bits 22)", true},
        Refusal{"clusterBits64", patched([](QByteArray& b) { put32(b, 20, 64); }),
                "Unsupported QCOW2 cluster size (cluster_bits 64)", true},
        // Too short for a header, even when the magic is wrong too.
        Refusal{"header111Bytes", patched([](QByteArray& b) { b.truncate(111); }), kTruncated, true},
        Refusal{"header111BytesNoMagic", patched([](QByteArray& b) { b = QByteArray(111, 'z'); }), kTruncated,
                true},
        Refusal{"emptyFile", patched([](QByteArray& b) { b.clear(); }), kTruncated, true},
        Refusal{"truncatedL1",
                patched([](QByteArray& b) { b.truncate(qsizetype(layoutOf(b).l1Offset + 4)); }), kTruncated,
                false},
        Refusal{"truncatedL2",
                patched([](QByteArray& b) { b.truncate(qsizetype(layoutOf(b).l2Offset + 100)); }), kTruncated,
                false},
        Refusal{"truncatedData", patched([](QByteArray& b) {
                    // Leaves 100 bytes of the data cluster that lies furthest into the file. The
                    // cut is made only when that cluster comes after the L2 table; otherwise it
                    // would take the table too and test the wrong thing. An image left whole would
                    // convert, and the case would fail on its message.
                    const Layout layout = layoutOf(b);
                    if (layout.lastData > layout.l2Offset) b.truncate(qsizetype(layout.lastData + 100));
                }),
                kTruncated, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs no QEMU tools, since no image is made. A missing source has to arrive as a
// std::system_error with the platform's code, and the destination must not have been created on
// the way.
TEST(QCOW2Converter, missingSourceIsThePlatformsError) {
    TempDir dir;
    try {
        QCOW2::convert(dir.filePath(QStringLiteral("absent.qcow2")), dir.filePath(QStringLiteral("out.raw")));
        FAIL() << "converted a missing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.raw"))));
}

} // namespace
