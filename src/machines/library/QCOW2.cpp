#include "machines/library/QCOW2.h"

#include "machines/library/VMError.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovra::machines::QCOW2 {
namespace {

constexpr std::size_t kHeaderBytes = 112;
constexpr unsigned char kMagic[4] = {0x51, 0x46, 0x49, 0xFB};

constexpr std::uint64_t kTableOffsetMask = 0x00FFFFFFFFFFFE00ULL;
constexpr std::uint64_t kCompressedFlag = 1ULL << 62;
constexpr std::uint64_t kZeroFlag = 1;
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
// Every offset must stay a valid off_t, whatever the header says.
constexpr std::uint64_t kMaxOffset = INT64_MAX;
// The same hard ceiling QEMU puts on an L1 table: 4 Mi entries, enough for a 256 TiB disk at 64 KiB clusters.
constexpr std::uint64_t kMaxL1Bytes = 32ULL << 20;
// Neighbouring data clusters are read and written in runs of up to this many bytes.
constexpr std::uint64_t kRunBytes = 1ULL << 20;
constexpr unsigned kMaxWorkers = 8;
// Zero blocks of this size inside data are left as holes: the file system's usual block size.
constexpr std::size_t kSparseBlock = 4096;
constexpr std::size_t kQueueDepth = 64;
// Disks below this virtual size are converted on the calling thread alone.
constexpr std::uint64_t kThreadedSize = 32ULL << 20;

const char* const kTruncated = "QCOW2 image is truncated";
const char* const kCorrupt = "QCOW2 image is corrupt";

[[noreturn]] void fail(const QString& message) {
    throw VMError(message);
}

[[noreturn]] void failSystem(int error, const QString& what) {
    throw std::system_error(error, std::generic_category(), what.toStdString());
}

// Closes the descriptor on every path; a failing close changes nothing for the caller.
class FileHandle {
public:
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Reads up to `length` bytes at `offset`, stopping early only at the end of the file. A range that
// doesn't fit in an off_t reads as nothing, which every caller treats as a short read.
std::uint64_t readAt(int fd, unsigned char* buffer, std::uint64_t length, std::uint64_t offset) {
    if (offset > kMaxOffset || length > kMaxOffset - offset) return 0;
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            failSystem(errno, QStringLiteral("Couldn't read the QCOW2 image"));
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

void writeAt(int fd, const unsigned char* data, std::uint64_t length, std::uint64_t offset) {
    if (offset > kMaxOffset || length > kMaxOffset - offset)
        failSystem(EFBIG, "Couldn't write the raw disk image");
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            failSystem(errno, QStringLiteral("Couldn't write the raw disk image"));
        }
        done += static_cast<std::uint64_t>(n);
    }
}

bool allZero(const unsigned char* data, std::size_t length) {
    // Whole 256-byte blocks first: the inner loop has no early exit, so the compiler vectorises it.
    std::size_t i = 0;
    for (; i + 256 <= length; i += 256) {
        std::uint64_t any = 0;
        for (std::size_t k = 0; k < 256; k += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i + k, 8);
            any |= word;
        }
        if (any != 0) return false;
    }
    std::uint64_t any = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        any |= word;
    }
    for (; i < length; ++i)
        any |= data[i];
    return any == 0;
}

bool overlaps(std::uint64_t a, std::uint64_t aLength, std::uint64_t b, std::uint64_t bLength) {
    return aLength != 0 && bLength != 0 && a < b + bLength && b < a + aLength;
}

// What the header says, checked and with every derived quantity worked out once.
struct Geometry {
    unsigned clusterBits = 0;
    std::uint64_t clusterSize = 0;
    std::uint64_t entriesPerTable = 0;
    unsigned offsetBits = 0;
    std::uint64_t offsetMask = 0;
    std::uint64_t sectorMask = 0;
    std::uint64_t maxCompressedLength = 0;
    std::uint64_t size = 0;
    std::uint64_t l1Entries = 0;
    std::uint64_t l1Offset = 0;
};

// The checks run in a fixed order, so an image with several faults always gets the same message,
// and all of them run before the destination is touched.
Geometry readHeader(int fd) {
    unsigned char header[kHeaderBytes];
    if (readAt(fd, header, kHeaderBytes, 0) < kHeaderBytes) fail(kTruncated);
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
    if (size > kMaxOffset) fail(QStringLiteral("QCOW2 virtual size is too large"));

    Geometry g;
    g.clusterBits = clusterBits;
    g.clusterSize = 1ULL << clusterBits;
    g.entriesPerTable = g.clusterSize / 8;
    g.offsetBits = 70 - clusterBits;
    g.offsetMask = (1ULL << g.offsetBits) - 1;
    g.sectorMask = (1ULL << (clusterBits - 8)) - 1;
    g.maxCompressedLength = (g.sectorMask + 1) * kSectorSize;
    g.size = size;
    // Entries past the virtual size map nothing the guest can see, so they are never read; this
    // also keeps a huge l1_size from costing memory.
    const std::uint64_t bytesPerTable = g.clusterSize * g.entriesPerTable;
    const std::uint64_t needed = size / bytesPerTable + (size % bytesPerTable != 0 ? 1 : 0);
    g.l1Entries = std::min<std::uint64_t>(l1Size, needed);
    g.l1Offset = l1Offset;
    if (g.l1Entries * 8 > kMaxL1Bytes) fail(QStringLiteral("QCOW2 L1 table is too large"));
    return g;
}

// One piece of work for the copy threads: a run of standard clusters that lie next to each other
// both in the image and on the guest disk, or one compressed cluster.
struct Job {
    std::uint64_t guestOffset = 0;
    std::uint64_t hostOffset = 0;
    std::uint64_t length = 0;
    bool compressed = false;
};

// Reads, decodes and writes clusters on a few threads (or, for a small disk, on the calling one). Writes land
// in any order: every job owns its own range of the destination. Memory is a fixed set of buffers per thread
// and a bounded queue.
class ClusterCopier {
public:
    ClusterCopier(const Geometry& geometry, int source, int destination)
        : m_geometry(geometry), m_source(source), m_destination(destination) {
        // A small disk is copied on the calling thread: handing its few clusters to other threads
        // costs more than it saves.
        if (geometry.size < kThreadedSize) {
            m_inline = std::make_unique<Buffers>(geometry);
            return;
        }
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::min(cores, kMaxWorkers);
        m_threads.reserve(count);
        for (unsigned i = 0; i < count; ++i)
            m_threads.emplace_back([this] { work(); });
    }

    ~ClusterCopier() { stop(); }

    ClusterCopier(const ClusterCopier&) = delete;
    ClusterCopier& operator=(const ClusterCopier&) = delete;

    // Blocks while the queue is full; rethrows the first failure of a copy thread.
    void submit(const Job& job) {
        if (m_inline) return copy(job, *m_inline);
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [this] { return m_queue.size() < kQueueDepth || m_error; });
        if (m_error) std::rethrow_exception(m_error);
        m_queue.push_back(job);
        m_work.notify_one();
    }

    // Waits for every submitted job; rethrows the first failure.
    void finish() {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_work.notify_all();
        for (auto& thread : m_threads)
            thread.join();
        m_threads.clear();
        if (m_error) std::rethrow_exception(m_error);
    }

private:
    // Abandons what is queued and ends the threads; used when the conversion fails elsewhere.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
            m_queue.clear();
        }
        m_work.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    void work() {
        try {
            Buffers buffers(m_geometry);
            for (;;) {
                Job job;
                {
                    std::unique_lock lock(m_mutex);
                    m_work.wait(lock, [this] { return !m_queue.empty() || m_closing || m_error; });
                    if (m_error || m_queue.empty()) return;
                    job = m_queue.front();
                    m_queue.pop_front();
                }
                m_space.notify_one();
                copy(job, buffers);
            }
        } catch (...) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_error) m_error = std::current_exception();
            }
            m_work.notify_all();
            m_space.notify_all();
        }
    }

    struct Buffers {
        explicit Buffers(const Geometry& g)
            : cluster(g.clusterSize),
              decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor) {
            if (!decompressor) throw std::bad_alloc();
        }
        // Grows to the longest read so far, at most a run or a compressed cluster's descriptor length.
        unsigned char* input(std::uint64_t length) {
            if (length > inputSize) {
                inputStorage.reset(new unsigned char[length]);
                inputSize = length;
            }
            return inputStorage.get();
        }
        std::unique_ptr<unsigned char[]> inputStorage;
        std::uint64_t inputSize = 0;
        std::vector<unsigned char> cluster;
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor;
    };

    void copy(const Job& job, Buffers& buffers) {
        if (job.compressed)
            copyCompressed(job, buffers);
        else
            copyRun(job, buffers);
    }

    void copyRun(const Job& job, Buffers& buffers) {
        unsigned char* data = buffers.input(job.length);
        if (readAt(m_source, data, job.length, job.hostOffset) < job.length) fail(kTruncated);
        writeIfNonZero(m_destination, std::span<const unsigned char>(data, job.length), job.guestOffset);
    }

    void copyCompressed(const Job& job, Buffers& buffers) {
        // A descriptor ending near the end of the file may promise more bytes than there are; the
        // stream itself says where it ends.
        unsigned char* data = buffers.input(job.length);
        const std::uint64_t got = readAt(m_source, data, job.length, job.hostOffset);
        std::size_t produced = 0;
        const auto result =
            libdeflate_deflate_decompress_ex(buffers.decompressor.get(), data, got, buffers.cluster.data(),
                                             buffers.cluster.size(), nullptr, &produced);
        if (result != LIBDEFLATE_SUCCESS || produced == 0)
            fail(QStringLiteral("Couldn't decompress a QCOW2 cluster"));
        std::fill(buffers.cluster.begin() + static_cast<std::ptrdiff_t>(produced), buffers.cluster.end(), 0);
        writeIfNonZero(m_destination, buffers.cluster, job.guestOffset);
    }

    const Geometry m_geometry;
    const int m_source;
    const int m_destination;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_space;
    std::deque<Job> m_queue;
    bool m_closing = false;
    std::exception_ptr m_error;
    std::vector<std::thread> m_threads;
    std::unique_ptr<Buffers> m_inline;
};

// Merges neighbouring standard clusters into runs before handing them to the copier.
class RunBuilder {
public:
    RunBuilder(ClusterCopier& copier, std::uint64_t maxLength) : m_copier(copier), m_maxLength(maxLength) {}

    void add(std::uint64_t guestOffset, std::uint64_t hostOffset, std::uint64_t length) {
        if (m_run.length != 0 && m_run.guestOffset + m_run.length == guestOffset &&
            m_run.hostOffset + m_run.length == hostOffset && m_run.length + length <= m_maxLength) {
            m_run.length += length;
            return;
        }
        flush();
        m_run = Job{guestOffset, hostOffset, length, false};
    }

    void flush() {
        if (m_run.length != 0) m_copier.submit(m_run);
        m_run = Job{};
    }

private:
    ClusterCopier& m_copier;
    const std::uint64_t m_maxLength;
    Job m_run;
};

} // namespace

void writeIfNonZero(int fd, std::span<const unsigned char> data, std::uint64_t offset) {
    // Block by block, so that zero blocks inside a data cluster stay holes as well; neighbouring
    // non-zero blocks go out in one write.
    const std::size_t length = data.size();
    std::size_t pending = 0;
    std::size_t pendingLength = 0;
    for (std::size_t at = 0; at < length; at += kSparseBlock) {
        const std::size_t block = std::min<std::size_t>(kSparseBlock, length - at);
        if (!allZero(data.data() + at, block)) {
            if (pendingLength == 0) pending = at;
            pendingLength += block;
            continue;
        }
        if (pendingLength != 0) writeAt(fd, data.data() + pending, pendingLength, offset + pending);
        pendingLength = 0;
    }
    if (pendingLength != 0) writeAt(fd, data.data() + pending, pendingLength, offset + pending);
}

void convert(const QString& source, const QString& destination, std::function<void(double)> progress) {
    const QByteArray sourcePath = source.toLocal8Bit();
    FileHandle input(::open(sourcePath.constData(), O_RDONLY | O_CLOEXEC));
    if (input.fd() < 0) failSystem(errno, QStringLiteral("Couldn't open ") + source);

    const Geometry g = readHeader(input.fd());

    const off_t end = ::lseek(input.fd(), 0, SEEK_END);
    if (end < 0) failSystem(errno, QStringLiteral("Couldn't read ") + source);
    const auto fileLength = static_cast<std::uint64_t>(end);

    // A new file, not the old one truncated: an old file of that name may be linked elsewhere.
    const QByteArray destinationPath = destination.toLocal8Bit();
    ::unlink(destinationPath.constData());
    FileHandle output(::open(destinationPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (output.fd() < 0) failSystem(errno, QStringLiteral("Couldn't create ") + destination);

    const std::uint64_t l1Bytes = g.l1Entries * 8;
    if (g.l1Offset > fileLength || l1Bytes > fileLength - g.l1Offset) fail(kTruncated);
    if (overlaps(g.l1Offset, l1Bytes, 0, g.clusterSize)) fail(kCorrupt);
    std::vector<unsigned char> l1(l1Bytes);
    if (readAt(input.fd(), l1.data(), l1Bytes, g.l1Offset) < l1Bytes) fail(kTruncated);

    std::vector<unsigned char> l2(g.clusterSize);
    {
        ClusterCopier copier(g, input.fd(), output.fd());
        RunBuilder runs(copier, std::max(g.clusterSize, kRunBytes));
        const std::uint64_t bytesPerTable = g.clusterSize * g.entriesPerTable;
        for (std::uint64_t i = 0; i < g.l1Entries; ++i) {
            if (progress) progress(static_cast<double>(i) / static_cast<double>(g.l1Entries));
            const std::uint64_t l2Offset = be64(l1, i * 8) & kTableOffsetMask;
            if (l2Offset == 0) continue;
            if (l2Offset > fileLength || g.clusterSize > fileLength - l2Offset) fail(kTruncated);
            // An L2 table inside the header or the L1 table would read metadata as cluster addresses.
            if (overlaps(l2Offset, g.clusterSize, 0, g.clusterSize) ||
                overlaps(l2Offset, g.clusterSize, g.l1Offset, l1Bytes))
                fail(kCorrupt);
            if (readAt(input.fd(), l2.data(), g.clusterSize, l2Offset) < g.clusterSize) fail(kTruncated);

            const std::uint64_t tableGuestOffset = i * bytesPerTable;
            for (std::uint64_t j = 0; j < g.entriesPerTable; ++j) {
                const std::uint64_t guestOffset = tableGuestOffset + j * g.clusterSize;
                if (guestOffset >= g.size) break;
                const std::uint64_t entry = be64(l2, j * 8);
                if (entry & kCompressedFlag) {
                    runs.flush();
                    const std::uint64_t sectors = ((entry >> g.offsetBits) & g.sectorMask) + 1;
                    const std::uint64_t length = sectors * kSectorSize - (entry & (kSectorSize - 1));
                    // The width of the sector count already caps the length at two clusters; the
                    // read buffers are sized on that promise, so it is held here explicitly.
                    if (length > g.maxCompressedLength) fail(kCorrupt);
                    copier.submit(Job{guestOffset, entry & g.offsetMask, length, true});
                    continue;
                }
                const std::uint64_t hostOffset = entry & kTableOffsetMask;
                if (hostOffset == 0 || (entry & kZeroFlag)) {
                    runs.flush();
                    continue;
                }
                if (hostOffset > fileLength || g.clusterSize > fileLength - hostOffset) fail(kTruncated);
                runs.add(guestOffset, hostOffset, g.clusterSize);
            }
            runs.flush();
        }
        copier.finish();
    }

    if (::ftruncate(output.fd(), static_cast<off_t>(g.size)) != 0)
        failSystem(errno, QStringLiteral("Couldn't set the length of ") + destination);
    if (progress) progress(1.0);
}

} // namespace tovra::machines::QCOW2
