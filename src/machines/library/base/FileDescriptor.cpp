/*
 * Owns one descriptor and moves bytes at explicit offsets, leaving the file position alone. System
 * call failures go through fail(), which adds the path to the error. writeIfNonZero sorts blocks
 * with allZero and hands the rest to writeAt; as skipped zeroes at the end do not lengthen a file,
 * its full length has to come from resize().
 */
#include "FileDescriptor.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tovra::machines {

namespace {

// Every offset must stay a valid off_t, whatever an image's header says.
constexpr std::uint64_t kMaxOffset = INT64_MAX;
// Zero blocks of this size inside data are left as holes: the file system's usual block size.
constexpr std::size_t kSparseBlock = 4096;

} // namespace

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

FileDescriptor FileDescriptor::open(const QString& path, int flags, int mode) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        // Saved first, since building the objects for the message may change errno.
        const int error = errno;
        // A temporary holding -1 lends its path to the message, and its destructor has nothing to
        // close.
        FileDescriptor(-1, path).fail((flags & O_CREAT) ? "Couldn't create" : "Couldn't open", error);
    }
    return FileDescriptor(fd, path);
}

void FileDescriptor::fail(const char* what, int error) const {
    throw std::system_error(error, std::generic_category(), std::string(what) + " " + m_path.toStdString());
}

std::uint64_t FileDescriptor::readAt(unsigned char* buffer, std::uint64_t length,
                                     std::uint64_t offset) const {
    // Compared by subtraction because offset + length could wrap around: with an offset of 10, the
    // longest length allowed is kMaxOffset - 10.
    if (offset > kMaxOffset || length > kMaxOffset - offset) return 0;
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(m_fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Couldn't read", errno);
        }
        if (n == 0) break;
        // pread may deliver less than asked before the end of the file, so the loop goes on from
        // what has arrived.
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

void FileDescriptor::writeAt(const unsigned char* data, std::uint64_t length, std::uint64_t offset) const {
    if (offset > kMaxOffset || length > kMaxOffset - offset) fail("Couldn't write", EFBIG);
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(m_fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Couldn't write", errno);
        }
        done += static_cast<std::uint64_t>(n);
    }
}

void FileDescriptor::writeIfNonZero(std::span<const unsigned char> data, std::uint64_t offset) const {
    // Block by block, so that zero blocks inside the data stay holes as well; neighbouring
    // non-zero blocks go out in one write.
    const std::size_t length = data.size();
    std::size_t pending = 0;
    std::size_t pendingLength = 0;
    for (std::size_t at = 0; at < length; at += kSparseBlock) {
        const std::size_t block = std::min<std::size_t>(kSparseBlock, length - at);
        // With 12 KiB whose middle 4 KiB are zero, the first block becomes pending, the second
        // flushes it at `offset`, and the third is written after the loop at `offset` + 8192.
        if (!allZero(data.data() + at, block)) {
            if (pendingLength == 0) pending = at;
            pendingLength += block;
            continue;
        }
        if (pendingLength != 0) writeAt(data.data() + pending, pendingLength, offset + pending);
        pendingLength = 0;
    }
    if (pendingLength != 0) writeAt(data.data() + pending, pendingLength, offset + pending);
}

void FileDescriptor::resize(std::uint64_t length) const {
    if (length > kMaxOffset) fail("Couldn't set the length of", EFBIG);
    if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0) fail("Couldn't set the length of", errno);
}

void FileDescriptor::close() {
    const int fd = m_fd;
    // Cleared before closing, so that neither a second call nor the destructor closes the number
    // again, even when fail() throws.
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) fail("Couldn't write", errno);
}

bool allZero(const unsigned char* data, std::size_t length) {
    // Whole 256-byte blocks first: the inner loop has no early exit, so the compiler vectorises it.
    std::size_t i = 0;
    // For 300 bytes this loop takes 256, the next one five words (40 bytes), and the last one the
    // remaining 4.
    for (; i + 256 <= length; i += 256) {
        std::uint64_t any = 0;
        for (std::size_t k = 0; k < 256; k += 8) {
            std::uint64_t word;
            // memcpy because `data` may start at any address, where reading through a cast pointer
            // could be misaligned.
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
    // An empty range counts as all zero.
    return any == 0;
}

} // namespace tovra::machines
