#pragma once

// Helpers for the converter tests: running qemu-img and qemu-io, patching image bytes, and crafting
// small QCOW2 images by hand for cases qemu-img never writes.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtEndian>
#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovra::test::qcow2 {

inline bool haveQemuImg() {
    return !QStandardPaths::findExecutable(QStringLiteral("qemu-img")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("qemu-io")).isEmpty();
}

// Runs a tool to completion; returns its combined output on success, or a description of the failure
// prefixed with "FAILED" so that a test's assertion message shows what went wrong.
inline QString runTool(const QString& program, const QStringList& arguments, bool* ok = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(120000);
    const QString output = QString::fromLocal8Bit(process.readAll());
    const bool success = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok) *ok = success;
    if (success) return output;
    return QStringLiteral("FAILED %1 %2: %3").arg(program, arguments.join(QLatin1Char(' ')), output);
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline std::uint64_t allocatedBytes(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

inline std::uint32_t get32(const QByteArray& bytes, qsizetype at) {
    return qFromBigEndian<std::uint32_t>(bytes.constData() + at);
}
inline std::uint64_t get64(const QByteArray& bytes, qsizetype at) {
    return qFromBigEndian<std::uint64_t>(bytes.constData() + at);
}
inline void put32(QByteArray& bytes, qsizetype at, std::uint32_t value) {
    qToBigEndian(value, bytes.data() + at);
}
inline void put64(QByteArray& bytes, qsizetype at, std::uint64_t value) {
    qToBigEndian(value, bytes.data() + at);
}

// True when both files have the same length and bytes. Ranges that are holes in both are skipped, so
// large sparse disks compare quickly.
inline bool sameContents(const QString& a, const QString& b) {
    const int fa = ::open(QFile::encodeName(a).constData(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(QFile::encodeName(b).constData(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    const off_t end = same ? ::lseek(fa, 0, SEEK_END) : -1;
    same = same && end >= 0 && ::lseek(fb, 0, SEEK_END) == end;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    off_t at = 0;
    while (same && at < end) {
        const off_t da = ::lseek(fa, at, SEEK_DATA);
        const off_t db = ::lseek(fb, at, SEEK_DATA);
        const off_t next = std::min(da < 0 ? end : da, db < 0 ? end : db);
        if (next >= end) break;
        at = next;
        const auto want = static_cast<size_t>(std::min<off_t>(off_t(ba.size()), end - at));
        same = ::pread(fa, ba.data(), want, at) == ssize_t(want) &&
               ::pread(fb, bb.data(), want, at) == ssize_t(want) &&
               std::equal(ba.begin(), ba.begin() + ptrdiff_t(want), bb.begin());
        at += off_t(want);
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

// A raw DEFLATE stream made of stored blocks: valid input for any inflater, built without a compressor.
inline QByteArray storedDeflate(const QByteArray& data) {
    QByteArray stream;
    qsizetype at = 0;
    do {
        const auto length = static_cast<std::uint16_t>(std::min<qsizetype>(65535, data.size() - at));
        const bool last = at + length == data.size();
        stream.append(char(last ? 1 : 0));
        stream.append(char(length & 0xFF)).append(char(length >> 8));
        stream.append(char(~length & 0xFF)).append(char((~length >> 8) & 0xFF));
        stream.append(data.mid(at, length));
        at += length;
    } while (at < data.size());
    return stream;
}

// Crafts a version 3 image: the header in cluster 0, the L1 table from cluster 1, then L2 tables and
// data appended in the order they are added. Fields can be patched afterwards through `bytes`.
class ImageBuilder {
public:
    ImageBuilder(unsigned clusterBits, std::uint64_t size, std::uint32_t l1Size)
        : m_clusterBits(clusterBits) {
        const qsizetype cluster = clusterSize();
        const qsizetype l1Clusters = std::max<qsizetype>(1, (qsizetype(l1Size) * 8 + cluster - 1) / cluster);
        bytes = QByteArray(cluster * (1 + l1Clusters), '\0');
        bytes[0] = 'Q';
        bytes[1] = 'F';
        bytes[2] = 'I';
        bytes[3] = char(0xFB);
        put32(bytes, 4, 3);
        put32(bytes, 20, clusterBits);
        put64(bytes, 24, size);
        put32(bytes, 36, l1Size);
        put64(bytes, 40, std::uint64_t(cluster));
        put32(bytes, 100, 112);
    }

    qsizetype clusterSize() const { return qsizetype(1) << m_clusterBits; }
    std::uint64_t l1Offset() const { return std::uint64_t(clusterSize()); }

    // Appends bytes at the next cluster boundary (or right at the end) and returns their offset.
    std::uint64_t append(const QByteArray& data, bool alignToCluster = true) {
        if (alignToCluster) pad();
        const auto offset = std::uint64_t(bytes.size());
        bytes.append(data);
        return offset;
    }

    void pad() {
        const qsizetype cluster = clusterSize();
        bytes.append(QByteArray((cluster - bytes.size() % cluster) % cluster, '\0'));
    }

    // The L2 table behind L1 entry `l1Index`, made on first use.
    std::uint64_t l2Table(std::uint32_t l1Index) {
        std::uint64_t offset = get64(bytes, qsizetype(l1Offset() + l1Index * 8)) & 0x00FFFFFFFFFFFE00ULL;
        if (offset == 0) {
            offset = append(QByteArray(clusterSize(), '\0'));
            put64(bytes, qsizetype(l1Offset() + l1Index * 8), offset | (1ULL << 63));
        }
        return offset;
    }

    void setEntry(std::uint64_t guestCluster, std::uint64_t entry) {
        const std::uint64_t perTable = std::uint64_t(clusterSize()) / 8;
        const std::uint64_t table = l2Table(std::uint32_t(guestCluster / perTable));
        put64(bytes, qsizetype(table + (guestCluster % perTable) * 8), entry);
    }

    // A standard data cluster holding `content` (zero-padded to a cluster); returns its offset.
    std::uint64_t dataCluster(std::uint64_t guestCluster, const QByteArray& content) {
        QByteArray cluster = content.left(clusterSize());
        cluster.append(QByteArray(clusterSize() - cluster.size(), '\0'));
        const std::uint64_t offset = append(cluster);
        setEntry(guestCluster, offset | (1ULL << 63));
        return offset;
    }

    // A compressed cluster whose stream starts `skew` bytes into a fresh sector; the descriptor
    // counts exactly the sectors the stream touches, as QEMU writes it (or `extraSectors` more).
    std::uint64_t compressedCluster(std::uint64_t guestCluster, const QByteArray& stream, int skew = 0,
                                    std::uint64_t extraSectors = 0) {
        append(QByteArray(), false);
        bytes.append(QByteArray((512 - bytes.size() % 512) % 512 + skew, '\0'));
        const std::uint64_t offset = append(stream, false);
        const std::uint64_t end = offset + std::uint64_t(stream.size()) - 1;
        const std::uint64_t sectors = end / 512 - offset / 512 + extraSectors;
        const unsigned offsetBits = 70 - m_clusterBits;
        setEntry(guestCluster, (1ULL << 62) | (sectors << offsetBits) | offset);
        return offset;
    }

    QByteArray bytes;

private:
    unsigned m_clusterBits;
};

} // namespace tovra::test::qcow2
