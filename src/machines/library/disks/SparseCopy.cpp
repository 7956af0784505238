/*
 * Duplicates a file, first by asking the file system to share its blocks and, if that is refused
 * for whatever reason, by walking the data ranges and copying just those. Each range goes to the
 * kernel in pieces and drops to plain reads and writes where the kernel can't copy between the two
 * files. Skipped ranges rely on the destination being newly created, so that what is never written
 * reads as zeroes. Errors and stops leave by exception, and the caller has to deal with the
 * partial destination.
 */
#include "SparseCopy.h"

#include "machines/library/base/FileDescriptor.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace tovra::machines::SparseCopy {

namespace {

void checkStop(const Stop& stop) {
    if (stop && stop()) throw std::system_error(ECANCELED, std::generic_category(), "The copy was stopped");
}

// Copies [offset, end) by reading and writing, leaving all-zero blocks unwritten.
void copyRange(const FileDescriptor& in, const FileDescriptor& out, off_t offset, off_t end, const Stop& stop) {
    constexpr std::uint64_t chunk = 1 << 20;
    std::vector<unsigned char> buffer(chunk);
    while (offset < end) {
        checkStop(stop);
        const std::uint64_t want = std::min<std::uint64_t>(chunk, std::uint64_t(end - offset));
        const std::uint64_t got = in.readAt(buffer.data(), want, std::uint64_t(offset));
        if (got == 0) break;
        out.writeIfNonZero(std::span<const unsigned char>(buffer.data(), got), std::uint64_t(offset));
        offset += off_t(got);
    }
}

// Copies one data range in the kernel where it can (no trip through user memory).
void copyData(const FileDescriptor& in, const FileDescriptor& out, off_t offset, off_t end, const Stop& stop,
              const std::function<void(off_t)>& reached) {
    // In pieces, so that a stop asked for mid-range is seen soon.
    constexpr off_t piece = off_t(64) << 20;
    while (offset < end) {
        checkStop(stop);
        // The kernel advances these two, not the descriptors' own positions. It may copy less than
        // asked, so offset moves by the count returned: a 150 MiB range takes at least three
        // calls, of 64, 64 and 22 MiB.
        loff_t from = offset;
        loff_t to = offset;
        const ssize_t copied =
            ::copy_file_range(in.get(), &from, out.get(), &to, size_t(std::min(piece, end - offset)), 0);
        if (copied > 0) {
            offset += copied;
            reached(offset);
            continue;
        }
        // The source ended before the range did, as when it shrank meanwhile; going on would loop
        // forever.
        if (copied == 0) return;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            copyRange(in, out, offset, end, stop);
            return;
        }
        in.fail("Couldn't copy", errno);
    }
}

} // namespace

Result copy(const QString& source, const QString& destination, const Stop& stop, const Progress& progress) {
    const FileDescriptor in = FileDescriptor::open(source, O_RDONLY);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) in.fail("Couldn't read", errno);
    FileDescriptor out = FileDescriptor::open(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);

    if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
        out.close();
        return Result::shared;
    }

    const off_t size = info.st_size;
    off_t offset = 0;
    // With data only at 4 to 6 MiB of a 10 MiB file, the first pass copies that range, the second
    // gets ENXIO, and the resize below adds the last 4 MiB as a hole.
    while (offset < size) {
        const off_t data = ::lseek(in.get(), offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break; // only a hole is left
            if (errno == EINVAL || errno == EOPNOTSUPP) {
                // No hole map here: read it all, skipping zeroes.
                copyRange(in, out, offset, size, stop);
                break;
            }
            in.fail("Couldn't read", errno);
        }
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) in.fail("Couldn't read", errno);
        // A source that grew since fstat may report a hole past the size taken then.
        hole = std::min(hole, size);
        copyData(in, out, data, hole, stop, [&](off_t reached) {
            if (progress) progress(qint64(reached), qint64(size));
        });
        offset = hole;
        if (progress) progress(qint64(offset), qint64(size));
    }
    out.resize(std::uint64_t(size));
    out.close();
    if (progress) progress(qint64(size), qint64(size));
    return Result::copied;
}

qint64 allocatedBytes(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    // st_blocks counts 512-byte units whatever the file system's block size: 8 of them are 4096
    // bytes.
    return qint64(info.st_blocks) * 512;
}

} // namespace tovra::machines::SparseCopy
