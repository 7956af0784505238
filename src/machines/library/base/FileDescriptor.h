#pragma once

#include <QString>
#include <cstdint>
#include <span>

namespace tovra::machines {

// An open file of a disk image, closed on every path out, with the positional reads and writes
// the converter and the disk copy share. Failures throw std::system_error naming the file.
class FileDescriptor {
public:
    FileDescriptor(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // ::open with O_CLOEXEC; throws "Couldn't open …" / "Couldn't create …" (with O_CREAT).
    static FileDescriptor open(const QString& path, int flags, int mode = 0600);

    int get() const { return m_fd; }
    const QString& path() const { return m_path; }

    // Reads up to `length` bytes at `offset`, stopping early only at the end of the file. A range
    // that doesn't fit in an off_t reads as nothing, which callers treat as a short read.
    std::uint64_t readAt(unsigned char* buffer, std::uint64_t length, std::uint64_t offset) const;
    void writeAt(const unsigned char* data, std::uint64_t length, std::uint64_t offset) const;
    // Writes `data` at `offset` except its all-zero 4 KiB blocks (the file system's usual block),
    // so zeroes stay holes; the range must still be a hole, as all of a new file is. A buffer of
    // zeroes writes nothing at all.
    void writeIfNonZero(std::span<const unsigned char> data, std::uint64_t offset) const;
    // Sets the length (truncate or extend with a hole).
    void resize(std::uint64_t length) const;
    // Closes now and reports a failing close, which for a new file can be the first sign of a
    // full disk.
    void close();

    [[noreturn]] void fail(const char* what, int error) const;

private:
    int m_fd;
    QString m_path;
};

// Whether every byte of the range is zero.
bool allZero(const unsigned char* data, std::size_t length);

} // namespace tovra::machines
