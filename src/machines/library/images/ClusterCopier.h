#pragma once

#include "QCOW2Header.h"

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
// destination. Memory is a fixed set of buffers per thread and a bounded queue. The destination's
// writeback is started as the copy goes, so a sync after it has little left to do.
class ClusterCopier {
public:
    // One piece of work: a run of standard clusters that lie next to each other both in the image
    // and on the guest disk, or one compressed cluster.
    struct Job {
        std::uint64_t guestOffset = 0;
        std::uint64_t hostOffset = 0;
        std::uint64_t length = 0;
        bool compressed = false;
    };

    ClusterCopier(const QCOW2Header& header, const FileDescriptor& source, const FileDescriptor& destination);
    // Abandons what is queued and ends the threads: the conversion failed elsewhere.
    ~ClusterCopier();
    ClusterCopier(const ClusterCopier&) = delete;
    ClusterCopier& operator=(const ClusterCopier&) = delete;

    // Blocks while the queue is full; rethrows the first failure of a copy thread.
    void submit(const Job& job);
    // Merges a standard cluster into the pending run when it continues it, else submits the run
    // and starts a new one.
    void addCluster(std::uint64_t guestOffset, std::uint64_t hostOffset, std::uint64_t length);
    // Submits the pending run.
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
