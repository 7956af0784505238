#pragma once

#include <QString>
#include <QtEndian>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tovra::machines::QCOW2 {

// Converts the QCOW2 image (version 2 or 3) at `source` into a sparse raw disk at `destination`
// holding exactly the guest-visible contents. `progress`, when given, is called on the calling
// thread with a fraction from 0 to 1. Throws VMError for images it can't or won't read, and
// std::system_error for failures of the files themselves. The destination is left as it is on
// failure: the caller converts into a scratch folder.
// What the caller does with the result once it is written: `Sync` when it will fsync it (the
// image cache, before its rename), so the destination's writeback is started as the copy goes and
// the sync has little left; `Leave` when nothing waits for the disk (qemu-img's own way), where
// that early writeback would only cost the copy threads time.
enum class Then { Leave, Sync };
void convert(const QString& source, const QString& destination, std::function<void(double)> progress = {},
             Then then = Then::Leave);

// Big-endian reads at a byte offset, as every QCOW2 field is stored; the caller guarantees the
// bytes are there. (The sparse writing of clusters is FileDescriptor::writeIfNonZero.)
inline std::uint32_t be32(std::span<const unsigned char> data, std::size_t offset) {
    return qFromBigEndian<std::uint32_t>(data.data() + offset);
}
inline std::uint64_t be64(std::span<const unsigned char> data, std::size_t offset) {
    return qFromBigEndian<std::uint64_t>(data.data() + offset);
}

} // namespace tovra::machines::QCOW2
