/*
 * Probes the host for what a QEMU launch depends on and keeps the result for the life of the
 * process. `detect` fills one shared `QemuHost`, settling the architecture first because the
 * emulator's name and the firmware search both follow from it. Nothing missing is an error here:
 * an absent emulator leaves a bare name and absent firmware an empty optional, on which
 * `QemuMachine::make` throws.
 */
#include "QemuHost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QSysInfo>
#include <fcntl.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

// Opening the device is the test, since /dev/kvm can exist while this user has no permission to
// use it.
bool kvmUsable() {
    const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The descriptors pair each image with its own store (the 4M code with the 4M store); both must be there.
bool bothPresent(const QString& code, const QString& vars) {
    // An empty file counts as missing, so a truncated image is passed over too.
    const QFileInfo a(code), b(vars);
    return a.isFile() && a.size() > 0 && b.isFile() && b.size() > 0;
}

// Missing arrays read as empty: a descriptor without "features" can still pass, one without
// "interface-types" or "targets" cannot.
bool describesPlainUEFI(const QJsonObject& descriptor, const QString& architecture) {
    if (!descriptor.value("interface-types").toArray().contains(QStringLiteral("uefi"))) return false;
    const QJsonArray features = descriptor.value("features").toArray();
    for (const char* excluded : {"secure-boot", "requires-smm", "enrolled-keys", "amd-sev-es"})
        if (features.contains(QLatin1String(excluded))) return false;
    bool forArchitecture = false;
    for (const QJsonValue& target : descriptor.value("targets").toArray())
        forArchitecture |= target.toObject().value("architecture").toString() == architecture;
    return forArchitecture;
}

} // namespace

std::optional<Firmware> QemuHost::findFirmware(const QString& architecture, const QString& descriptorFolder) {
    const QDir folder(descriptorFolder);
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        // Malformed JSON gives an empty object, which `describesPlainUEFI` turns down, so one bad
        // descriptor does not end the search.
        const QJsonObject descriptor = QJsonDocument::fromJson(file.readAll()).object();
        if (!describesPlainUEFI(descriptor, architecture)) continue;
        const QJsonObject mapping = descriptor.value("mapping").toObject();
        // `qemuArguments` attaches the pair as two pflash drives with format=raw, so other devices
        // and formats are skipped; a descriptor naming no format counts as raw.
        if (mapping.value("device").toString() != QLatin1String("flash")) continue;
        const QJsonObject code = mapping.value("executable").toObject();
        const QJsonObject vars = mapping.value("nvram-template").toObject();
        if (code.value("format").toString("raw") != QLatin1String("raw") ||
            vars.value("format").toString("raw") != QLatin1String("raw"))
            continue;
        const Firmware pair{code.value("filename").toString(), vars.value("filename").toString()};
        // A descriptor whose files are not installed is passed over and the next one tried.
        if (bothPresent(pair.code, pair.varsTemplate)) return pair;
    }
    const Firmware debian = architecture == QLatin1String("aarch64")
                                ? Firmware{QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.fd"),
                                           QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.fd")}
                                : Firmware{QStringLiteral("/usr/share/OVMF/OVMF_CODE_4M.fd"),
                                           QStringLiteral("/usr/share/OVMF/OVMF_VARS_4M.fd")};
    if (bothPresent(debian.code, debian.varsTemplate)) return debian;
    return std::nullopt;
}

qint64 QemuHost::maximumMemoryBytes() const {
    // With 16 GiB the limit is 15 GiB; with 1 GiB the difference is 0 and the 128 MiB minimum
    // wins. The result never falls below the minimum, which `std::clamp` in `QemuMachine::make`
    // requires of its bounds.
    return std::max(minimumMemoryBytes, memoryBytes - (qint64(1) << 30));
}

const QemuHost& QemuHost::detect() {
    // A local static is initialised once even when threads race for it. KVM access or firmware
    // gained later is seen only after a restart.
    static const QemuHost host = [] {
        QemuHost h;
        const QString cpu = QSysInfo::currentCpuArchitecture();
        h.architecture = cpu == QLatin1String("arm64") ? QStringLiteral("aarch64") : QStringLiteral("x86_64");
        const QString binary = QStringLiteral("qemu-system-") + h.architecture;
        const QString found = QStandardPaths::findExecutable(binary);
        h.emulator = found.isEmpty() ? binary : found;
        h.kvm = kvmUsable();
        // `sysconf` returns -1 on failure, which becomes one processor.
        h.processors = std::max(1, int(::sysconf(_SC_NPROCESSORS_ONLN)));
        h.memoryBytes = qint64(::sysconf(_SC_PHYS_PAGES)) * qint64(::sysconf(_SC_PAGESIZE));
        h.firmware = findFirmware(h.architecture);
        return h;
    }();
    return host;
}

} // namespace tovra::machines
