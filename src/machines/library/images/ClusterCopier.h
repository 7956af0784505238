#pragma once

#include "QCOW2Header.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::machines {

class FileDescriptor;

// Reads, decodes and writes the data clusters of a QCOW2 conversion on a few threads (or, for a
// small disk, on the calling one). Writes land in any order: every job owns its own range of the
// destination. Memory is a fixed set of buffers per thread and a bounded queue. When asked, the
// destination's writeback is started as the copy goes, so a sync after it has little left to do.
class ClusterCopier {
public:
    // Compressed clusters that follow each other on the guest disk are decoded into one buffer and
    // written at once, up to this many and up to a megabyte: a write per 64 KiB cluster makes the
    // copy threads queue on the destination's lock far more often than the bytes need.
    static constexpr std::size_t maxCompressedBatch = 16;

    // One piece of work: a run of standard clusters that lie next to each other both in the image
    // and on the guest disk, or `count` compressed clusters that lie next to each other on the
    // guest disk (the first at `guestOffset`), each read from `sources`.
    struct Job {
        struct Source {
            std::uint64_t hostOffset = 0;
            std::uint64_t length = 0;
        };
        std::uint64_t guestOffset = 0;
        std::uint64_t hostOffset = 0;
        std::uint64_t length = 0;
        bool compressed = false;
        std::size_t count = 0;
        std::array<Source, maxCompressedBatch> sources{};
    };

    // `startWriteback`: the caller syncs the destination afterwards (see QCOW2::Then).
    ClusterCopier(const QCOW2Header& header, const FileDescriptor& source, const FileDescriptor& destination,
                  bool startWriteback = false);
    // Abandons what is queued and ends the threads: the conversion failed elsewhere.
    ~ClusterCopier();
    ClusterCopier(const ClusterCopier&) = delete;
    ClusterCopier& operator=(const ClusterCopier&) = delete;

    // Blocks while the queue is full; rethrows the first failure of a copy thread.
    void submit(const Job& job);
    // Merges a standard cluster into the pending run when it continues it, else submits the run
    // and starts a new one.
    void addCluster(std::uint64_t guestOffset, std::uint64_t hostOffset, std::uint64_t length);
    // Adds a compressed cluster to the pending batch when it follows the batch's last one on the
    // guest disk, else submits what is pending and starts a new batch.
    void addCompressed(std::uint64_t guestOffset, std::uint64_t hostOffset, std::uint64_t length);
    // Submits the pending run or batch.
    void flushRun();
    // Waits for every submitted job; rethrows the first failure.
    void finish();

private:
    struct Buffers;

    void stop();
    void work();
    void copy(const Job& job, Buffers& buffers);
    void copyRun(const Job& job, Buffers& buffers);
    void copyCompressed(const Job& job, Buffers& buffers);
    // Counts bytes handed to the destination and starts their writeback every few megabytes.
    void wrote(std::uint64_t length);

    const QCOW2Header m_header;
    const FileDescriptor& m_source;
    const FileDescriptor& m_destination;
    const std::uint64_t m_maxRun;
    const std::size_t m_batch; // compressed clusters a job may hold
    const bool m_startWriteback;
    Job m_run;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_space;
    std::deque<Job> m_queue;
    bool m_closing = false;
    std::exception_ptr m_error;
    std::vector<std::thread> m_threads;
    std::unique_ptr<Buffers> m_inline;
    std::atomic<std::uint64_t> m_written{0};
};

} // namespace tovra::machines
