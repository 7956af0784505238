/*
 * Copies a disk image into a new file while keeping its holes. copy() first asks the file system
 * to share the source's blocks; if that fails, it walks the source's data ranges and hands each to
 * copyData(), which lets the kernel do the work and turns to copyRange() where the kernel can't.
 * Holes are skipped rather than written, so the closing ftruncate is what gives the copy its full
 * length.
 */
#include "SparseCopy.h"

#include "QCOW2.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tovra::machines::SparseCopy {

namespace {

// Reads errno, so it must be called straight after the failed system call, before anything else
// can change the value.
[[noreturn]] void fail(const char* what, const QString& path) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.toStdString());
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Gives up ownership so that copy() can close the file itself and see the result; the
    // destructor then finds -1 and does nothing.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Copies [offset, end) by reading and writing, leaving all-zero blocks unwritten.
void copyRange(int in, int out, off_t offset, off_t end, const QString& source, const QString& destination) {
    constexpr size_t chunk = 1 << 20;
    std::vector<unsigned char> buffer(chunk);
    while (offset < end) {
        const size_t want = size_t(std::min<off_t>(off_t(chunk), end - offset));
        const ssize_t got = ::pread(in, buffer.data(), want, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("Couldn't read", source);
        }
        // The source ended before `end`, for instance because it was shortened meanwhile; what was
        // read so far stays copied.
        if (got == 0) break;
        // writeIfNonZero works in 8-byte words; the file's last bytes may be fewer.
        const size_t whole = size_t(got) & ~size_t(7);
        if (whole > 0)
            QCOW2::writeIfNonZero(out, std::span<const unsigned char>(buffer.data(), whole),
                                  std::uint64_t(offset));
        for (size_t done = whole; done < size_t(got);) {
            const ssize_t wrote =
                ::pwrite(out, buffer.data() + done, size_t(got) - done, offset + off_t(done));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                fail("Couldn't write", destination);
            }
            done += size_t(wrote);
        }
        offset += got;
    }
}

// Copies one data range in the kernel where it can (no trip through user memory).
void copyData(int in, int out, off_t offset, off_t end, const QString& source, const QString& destination) {
    while (offset < end) {
        loff_t from = offset;
        loff_t to = offset;
        const ssize_t copied = ::copy_file_range(in, &from, out, &to, size_t(end - offset), 0);
        if (copied > 0) {
            offset += copied;
            continue;
        }
        if (copied == 0) return;
        if (errno == EINTR) continue;
        // The kernel can't copy between these two files; reading and writing takes over from the
        // offset already reached.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            copyRange(in, out, offset, end, source, destination);
            return;
        }
        fail("Couldn't copy", source);
    }
}

} // namespace

void copy(const QString& source, const QString& destination) {
    const FileDescriptor in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("Couldn't open", source);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) fail("Couldn't read", source);
    FileDescriptor out(
        ::open(QFile::encodeName(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) fail("Couldn't create", destination);

    // A clone brings the length along, so nothing else is left to do. Whatever the reason for a
    // refusal, the new file is still empty and the range copy below starts from zero.
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
        if (::close(out.release()) != 0) fail("Couldn't write", destination);
        return;
    }

    const off_t size = info.st_size;
    off_t offset = 0;
    while (offset < size) {
        // For a 10 MiB image with data only from 4 to 5 MiB, this gives 4 and SEEK_HOLE gives 5;
        // the next round fails with ENXIO and the loop ends.
        const off_t data = ::lseek(in.get(), offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break; // only a hole is left
            if (errno == EINVAL || errno == EOPNOTSUPP) {
                // No hole map here: read it all, skipping zeroes.
                copyRange(in.get(), out.get(), offset, size, source, destination);
                break;
            }
            fail("Couldn't read", source);
        }
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) fail("Couldn't read", source);
        // The end of a file counts as a hole, so one is found even after the last data. The limit
        // matters when the source has grown since fstat.
        hole = std::min(hole, size);
        copyData(in.get(), out.get(), data, hole, source, destination);
        offset = hole;
    }
    if (::ftruncate(out.get(), size) != 0) fail("Couldn't write", destination);
    // Closed by hand because close can report a late write error, which the destructor would drop.
    if (::close(out.release()) != 0) fail("Couldn't write", destination);
}

} // namespace tovra::machines::SparseCopy
