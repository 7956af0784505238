#include "QemuMachine.h"

#include "HostForward.h"
#include "machines/library/base/VMError.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

[[noreturn]] void failWith(const char* name, int error) {
    throw VMError(QLatin1String(name) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
}

// Opens and closes a file the way QEMU will use it, so its error comes before the launch.
void checkOpens(const QString& path, const char* name, bool writable) {
    const int fd = ::open(QFile::encodeName(path).constData(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) failWith(name, errno);
    ::close(fd);
}

QString keptUUID(const QString& path) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QUuid kept = QUuid::fromString(QString::fromLatin1(file.read(64)).trimmed());
        if (!kept.isNull()) return kept.toString(QUuid::WithoutBraces);
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(fresh.toLatin1() + '\n') < 0 || !out.commit())
        throw VMError(QLatin1String(VMFiles::machineID) + QStringLiteral(": ") + out.errorString());
    return fresh;
}

void makeVariableStore(const QString& path, const Firmware& firmware) {
    if (QFile::exists(path)) return;
    // Copied under a scratch name and moved into place, so a half copy never passes for a store.
    const QString scratch = path + QStringLiteral(".new");
    QFile::remove(scratch);
    if (!QFile::copy(firmware.varsTemplate, scratch))
        throw VMError(QLatin1String(VMFiles::efiVars) + QStringLiteral(": cannot copy ") + firmware.varsTemplate);
    QFile::setPermissions(scratch, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!QFile::rename(scratch, path)) {
        QFile::remove(scratch);
        throw VMError(QLatin1String(VMFiles::efiVars) + QStringLiteral(": cannot be written"));
    }
}

} // namespace

QString QemuMachine::canonicalMAC(const QString& text) {
    const QStringList pieces = text.split(QLatin1Char(':'));
    if (pieces.size() != 6) return {};
    QStringList out;
    for (const QString& piece : pieces) {
        bool ok = false;
        const uint value = piece.toUInt(&ok, 16);
        if (!ok || piece.isEmpty() || piece.size() > 2 || piece.startsWith(QLatin1Char('+'))) return {};
        out << QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0'));
    }
    if (out[0].toUInt(nullptr, 16) & 0x01) return {}; // multicast: no card may carry it
    return out.join(QLatin1Char(':'));
}

QemuMachine QemuMachine::make(const VMConfig& config, const QString& folder, const QemuHost& host) {
    const QDir dir(folder);
    QemuMachine machine;
    machine.folder = folder;
    machine.cpus = std::clamp(config.cpus, 1, std::max(1, host.processors));
    const qint64 memory =
        std::clamp(qint64(config.memoryMB) << 20, QemuHost::minimumMemoryBytes, host.maximumMemoryBytes());
    machine.memoryMB = int(memory >> 20);

    if (!QFileInfo(folder).isDir()) failWith(VMFiles::disk, ENOENT);
    machine.uuid = keptUUID(dir.filePath(VMFiles::machineID));

    if (!host.firmware)
        throw VMError(QStringLiteral("No UEFI firmware for ") + host.architecture +
                      QStringLiteral(" (install the ovmf package)"));
    machine.firmware = *host.firmware;
    machine.efiVars = dir.filePath(VMFiles::efiVars);
    makeVariableStore(machine.efiVars, machine.firmware);

    machine.disk = dir.filePath(VMFiles::disk);
    checkOpens(machine.disk, VMFiles::disk, true);
    const QString seed = dir.filePath(VMFiles::seed);
    if (QFileInfo::exists(seed)) {
        checkOpens(seed, VMFiles::seed, false);
        machine.seed = seed;
    }
    machine.macAddress = canonicalMAC(config.macAddress);
    return machine;
}

QString qemuOptionValue(const QString& value) {
    QString escaped = value;
    return escaped.replace(QLatin1Char(','), QLatin1String(",,"));
}

QStringList qemuArguments(const QemuMachine& m, const QemuHost& host, const QemuLaunch& launch) {
    const auto v = qemuOptionValue;
    QStringList a;
    // Machine and processor: KVM's host CPU when it is there, otherwise every feature TCG emulates,
    // on all host threads.
    a << "-machine" << (host.architecture == QLatin1String("aarch64") ? "virt" : "q35");
    if (host.kvm)
        a << "-accel" << "kvm" << "-cpu" << "host";
    else
        a << "-accel" << "tcg,thread=multi" << "-cpu" << "max";
    a << "-smp" << QString::number(m.cpus) << "-m" << QString::number(m.memoryMB);
    // Nothing but what is listed below: no graphics, no default serial or monitor, no user config.
    a << "-nodefaults" << "-no-user-config" << "-display" << "none";
    a << "-uuid" << m.uuid;

    // UEFI firmware and the machine's own variable store.
    a << "-drive" << "if=pflash,format=raw,unit=0,readonly=on,file=" + v(m.firmware.code);
    // A run that saves nothing leaves the variables as they were too: the firmware writes its boot
    // entries and counters there at every boot, and QEMU's snapshot mode takes pflash drives.
    a << "-drive"
      << "if=pflash,format=raw,unit=1,file=" + v(m.efiVars) + (launch.discardChanges ? ",snapshot=on" : "");

    // The boot disk, then the cloud-init seed when there is one.
    a << "-drive" << "if=none,id=disk0,format=raw,file=" + v(m.disk) + ",cache=writeback,discard=unmap" +
                         (launch.discardChanges ? ",snapshot=on" : "");
    a << "-device" << "virtio-blk-pci,drive=disk0,bootindex=1";
    if (m.seed) {
        a << "-drive" << "if=none,id=seed0,format=raw,readonly=on,file=" + v(*m.seed);
        a << "-device" << "virtio-blk-pci,drive=seed0";
    }

    // Network: user mode forwards the guest's SSH port to the loopback; isolated mode lets nothing
    // else in or out; a bridge goes through qemu-bridge-helper.
    switch (launch.network.mode) {
    case VMNetwork::Mode::user:
    case VMNetwork::Mode::isolated: {
        QString netdev = "user,id=net0,hostfwd=" + HostForward::rule({22, launch.sshPort});
        // The user's own forwards, on the loopback only like SSH's.
        for (const PortForward& forward : launch.forwards)
            netdev += ",hostfwd=" + HostForward::rule(forward);
        if (launch.network.mode == VMNetwork::Mode::isolated) netdev += ",restrict=on";
        a << "-netdev" << netdev;
        break;
    }
    case VMNetwork::Mode::bridge: a << "-netdev" << "bridge,id=net0,br=" + v(launch.network.bridge); break;
    }
    a << "-device" << "virtio-net-pci,netdev=net0" + (m.macAddress.isEmpty() ? QString() : ",mac=" + m.macAddress);

    // Entropy and memory balloon.
    a << "-object" << "rng-random,id=rng0,filename=/dev/urandom" << "-device" << "virtio-rng-pci,rng=rng0";
    a << "-device" << "virtio-balloon-pci";

    // The console (hvc0 in the guest) and the boot log (the first serial port) on sockets QEMU
    // listens on. QEMU waits for the program to connect before anything runs, so no byte is written
    // before it reads; a later owner connects again after a crash of this one. While nobody is
    // connected the console goes on into its log (appended, so the owner may cut it short).
    a << "-device" << "virtio-serial-pci";
    a << "-chardev"
      << "socket,id=con0,path=" + v(launch.consoleSocket) +
             ",server=on,wait=on,logfile=" + v(launch.consoleLog) + ",logappend=on";
    a << "-device" << "virtconsole,chardev=con0";
    a << "-chardev"
      << "socket,id=ser0,path=" + v(launch.serialSocket) + ",server=on,wait=on"
      << "-serial"
      << "chardev:ser0";

    // Power control.
    a << "-qmp" << "unix:" + v(launch.qmpSocket) + ",server=on,wait=off";
    return a;
}

} // namespace tovra::machines
