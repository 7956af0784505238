// Feeds arbitrary bytes to the QCOW2 converter as an image file. Every input must end in success or
// a typed error, without a crash, undefined behaviour, a leak or a huge allocation.
#include "machines/library/base/VMError.h"
#include "machines/library/images/QCOW2.h"

#include <QString>
#include <QtEndian>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace {

// The virtual size bounds the work of one input (the guest clusters read, decoded and written), so it
// is capped to keep every run quick; header tests cover the huge sizes.
constexpr std::uint64_t kMaxVirtualSize = 1ULL << 20;

struct Files {
    int input = -1;
    QString source;
    QString destination;

    Files() {
        // The image lives in memory; the converter reopens it by path like any file.
        input = memfd_create("fuzz-qcow2-input", MFD_CLOEXEC);
        if (input < 0) std::abort();
        source = QStringLiteral("/proc/self/fd/%1").arg(input);
        // A memory-backed folder keeps the many small writes and truncations cheap.
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = tmp && *tmp ? tmp : "/tmp";
        if (!tmp && ::access("/dev/shm", W_OK) == 0) folder = "/dev/shm";
        std::string pattern = folder + "/fuzz-qcow2-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        destination = QString::fromLocal8Bit(pattern.c_str());
    }
    ~Files() { ::unlink(destination.toLocal8Bit().constData()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Files files;
    std::string image(reinterpret_cast<const char*>(data), size);
    if (image.size() >= 32) {
        const auto virtualSize = qFromBigEndian<std::uint64_t>(image.data() + 24);
        if (virtualSize > kMaxVirtualSize) qToBigEndian(virtualSize % kMaxVirtualSize, image.data() + 24);
    }
    if (::ftruncate(files.input, 0) != 0 ||
        ::pwrite(files.input, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
        std::abort();
    try {
        tovra::machines::QCOW2::convert(files.source, files.destination, [](double fraction) {
            if (!(fraction >= 0.0 && fraction <= 1.0)) std::abort();
        });
    } catch (const tovra::machines::VMError&) {
    } catch (const std::system_error&) {
    }
    return 0;
}
