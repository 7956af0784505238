#pragma once

#include <QString>
#include <optional>

namespace tovra::machines {

// A UEFI firmware image and the variable-store template that goes with it.
struct Firmware {
    QString code;
    QString varsTemplate;
    bool operator==(const Firmware&) const = default;
};

// What the host offers a machine: the facts the QEMU command line and the clamping depend on.
struct QemuHost {
    QString architecture;    // "x86_64" or "aarch64"
    QString emulator;        // qemu-system-… on PATH, or its bare name when absent
    bool kvm = false;        // /dev/kvm opens for reading and writing
    int processors = 1;
    qint64 memoryBytes = 0;  // physical memory
    std::optional<Firmware> firmware;

    bool operator==(const QemuHost&) const = default;

    // Looked up once per process; the host does not change under a running program.
    static const QemuHost& detect();

    // The user-facing name of the back end.
    static QString backendName(bool kvm) {
        return kvm ? QStringLiteral("QEMU + KVM") : QStringLiteral("QEMU (emulated)");
    }

    // QEMU's firmware descriptors (*.json in `descriptorFolder`, in name order, as QEMU ranks them):
    // the first plain UEFI flash pair for `architecture` (no Secure Boot, no SMM requirement) whose
    // code and variable-store template both exist. Else the Debian package's 4M pair for
    // x86_64 or the AAVMF pair for aarch64 when those exist.
    static std::optional<Firmware> findFirmware(const QString& architecture,
                                                const QString& descriptorFolder = QStringLiteral(
                                                    "/usr/share/qemu/firmware"));

    // The smallest and largest memory a machine gets: 128 MiB up to physical memory less 1 GiB.
    static constexpr qint64 minimumMemoryBytes = qint64(128) << 20;
    qint64 maximumMemoryBytes() const;
};

} // namespace tovra::machines
