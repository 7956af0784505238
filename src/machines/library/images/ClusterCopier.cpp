#include "ClusterCopier.h"

#include "machines/library/base/FileDescriptor.h"
#include "machines/library/base/VMError.h"

#include <algorithm>
#include <fcntl.h>
#include <libdeflate.h>
#include <new>
#include <span>

namespace tovra::machines {

namespace {

// Neighbouring data clusters are read and written in runs of up to this many bytes.
constexpr std::uint64_t kRunBytes = 1ULL << 20;
constexpr unsigned kMaxWorkers = 8;
constexpr std::size_t kQueueDepth = 64;
// Disks below this virtual size are converted on the calling thread alone: handing their few
// clusters to other threads costs more than it saves.
constexpr std::uint64_t kThreadedSize = 32ULL << 20;
// After this many bytes written, the disk is asked to start writing them back. The cache syncs
// the finished disk before renaming it into place; without this nothing reaches the disk until
// then (the kernel's own writeback waits for gigabytes to gather), and the sync pays for the whole
// disk at once, after the conversion, instead of while it runs.
constexpr std::uint64_t kWritebackBytes = 16ULL << 20;

} // namespace

struct ClusterCopier::Buffers {
    Buffers(const QCOW2Header& header, std::size_t batch)
        : cluster(header.clusterSize * batch),
          decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor) {
        if (!decompressor) throw std::bad_alloc();
    }
    // Grows to the longest read so far, at most a run or a batch of compressed clusters' descriptor
    // lengths.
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

ClusterCopier::ClusterCopier(const QCOW2Header& header, const FileDescriptor& source,
                             const FileDescriptor& destination, bool startWriteback)
    : m_header(header), m_source(source), m_destination(destination),
      m_maxRun(std::max(header.clusterSize, kRunBytes)),
      m_batch(std::clamp<std::size_t>(kRunBytes / header.clusterSize, 1, maxCompressedBatch)),
      m_startWriteback(startWriteback) {
    if (header.size < kThreadedSize) {
        m_inline = std::make_unique<Buffers>(header, m_batch);
        return;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::min(cores, kMaxWorkers);
    m_threads.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        m_threads.emplace_back([this] { work(); });
}

ClusterCopier::~ClusterCopier() {
    stop();
}

void ClusterCopier::submit(const Job& job) {
    if (m_inline) return copy(job, *m_inline);
    std::unique_lock lock(m_mutex);
    m_space.wait(lock, [this] { return m_queue.size() < kQueueDepth || m_error; });
    if (m_error) std::rethrow_exception(m_error);
    m_queue.push_back(job);
    m_work.notify_one();
}

void ClusterCopier::addCluster(std::uint64_t guestOffset, std::uint64_t hostOffset, std::uint64_t length) {
    if (!m_run.compressed && m_run.length != 0 && m_run.guestOffset + m_run.length == guestOffset &&
        m_run.hostOffset + m_run.length == hostOffset && m_run.length + length <= m_maxRun) {
        m_run.length += length;
        return;
    }
    flushRun();
    m_run = Job{guestOffset, hostOffset, length, false};
}

void ClusterCopier::addCompressed(std::uint64_t guestOffset, std::uint64_t hostOffset, std::uint64_t length) {
    if (!m_run.compressed || m_run.guestOffset + m_run.count * m_header.clusterSize != guestOffset ||
        m_run.count == m_batch) {
        flushRun();
        m_run = Job{};
        m_run.guestOffset = guestOffset;
        m_run.compressed = true;
    }
    m_run.sources[m_run.count++] = Job::Source{hostOffset, length};
}

void ClusterCopier::flushRun() {
    if (m_run.length != 0 || m_run.count != 0) submit(m_run);
    m_run = Job{};
}

void ClusterCopier::finish() {
    flushRun();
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

void ClusterCopier::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        m_queue.clear();
    }
    m_work.notify_all();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
}

void ClusterCopier::work() {
    try {
        Buffers buffers(m_header, m_batch);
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

void ClusterCopier::copy(const Job& job, Buffers& buffers) {
    if (job.compressed)
        copyCompressed(job, buffers);
    else
        copyRun(job, buffers);
}

void ClusterCopier::copyRun(const Job& job, Buffers& buffers) {
    unsigned char* data = buffers.input(job.length);
    if (m_source.readAt(data, job.length, job.hostOffset) < job.length)
        throw VMError(QStringLiteral("QCOW2 image is truncated"));
    m_destination.writeIfNonZero(std::span<const unsigned char>(data, job.length), job.guestOffset);
    wrote(job.length);
}

void ClusterCopier::wrote(std::uint64_t length) {
    if (!m_startWriteback) return;
    const std::uint64_t before = m_written.fetch_add(length, std::memory_order_relaxed);
    if ((before + length) / kWritebackBytes == before / kWritebackBytes) return;
    // Starts writeback of whatever is dirty and not yet under way, without waiting for it; a
    // failure here only leaves the work to the sync at the end, which reports it.
    ::sync_file_range(m_destination.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void ClusterCopier::copyCompressed(const Job& job, Buffers& buffers) {
    const std::uint64_t clusterSize = m_header.clusterSize;
    unsigned char* const out = buffers.cluster.data();
    // Compressed clusters usually follow each other in the image too, each descriptor reaching a
    // little past its stream's end into the next: then the batch is one read. Any gap or step
    // back, and each cluster is read on its own.
    bool chained = true;
    std::uint64_t end = job.sources[0].hostOffset + job.sources[0].length;
    for (std::size_t i = 1; i < job.count && chained; ++i) {
        const Job::Source& source = job.sources[i];
        chained = source.hostOffset >= job.sources[i - 1].hostOffset && source.hostOffset <= end;
        end = std::max(end, source.hostOffset + source.length);
    }
    const std::uint64_t first = job.sources[0].hostOffset;
    std::uint64_t got = 0;
    if (chained) got = m_source.readAt(buffers.input(end - first), end - first, first);
    for (std::size_t i = 0; i < job.count; ++i) {
        // A descriptor ending near the end of the file may promise more bytes than there are; the
        // stream itself says where it ends.
        const Job::Source& source = job.sources[i];
        const unsigned char* data = nullptr;
        std::uint64_t available = 0;
        if (chained) {
            const std::uint64_t at = source.hostOffset - first;
            data = buffers.input(end - first) + at;
            available = got > at ? std::min(source.length, got - at) : 0;
        } else {
            unsigned char* own = buffers.input(source.length);
            available = m_source.readAt(own, source.length, source.hostOffset);
            data = own;
        }
        unsigned char* const cluster = out + i * clusterSize;
        std::size_t produced = 0;
        const auto result = libdeflate_deflate_decompress_ex(buffers.decompressor.get(), data, available,
                                                             cluster, clusterSize, nullptr, &produced);
        if (result != LIBDEFLATE_SUCCESS || produced == 0)
            throw VMError(QStringLiteral("Couldn't decompress a QCOW2 cluster"));
        std::fill(cluster + produced, cluster + clusterSize, 0);
    }
    const std::uint64_t length = job.count * clusterSize;
    m_destination.writeIfNonZero(std::span<const unsigned char>(out, length), job.guestOffset);
    wrote(length);
}

} // namespace tovra::machines
