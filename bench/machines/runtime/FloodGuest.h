/*
 * Lays out a scratch machine on disk and describes it to the QEMU back end. The constructor writes
 * the disk and firmware files and fills the public fields; factory() later builds back ends from
 * `host` and `options`, so changes made to those in between take effect.
 */
#pragma once

#include "machines/runtime/VMInstance.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

namespace tovra::machines::bench {

// A machine whose guest is the tests' scripted QEMU stand-in writing console text as fast as its
// socket takes it, run by the real back end; its files live in `root`.
struct FloodGuest {
    QemuHost host;
    QemuOptions options;
    VMConfig config;

    // Only paths are kept: `root` must outlive the machine, since QTemporaryDir by default deletes
    // its folder when destroyed.
    explicit FloodGuest(const QTemporaryDir& root) {
        const QString vms = root.filePath(QStringLiteral("vms"));
        // The folder name matches `config.id` below.
        write(vms + QStringLiteral("/flood/disk.img"), QByteArray(4096, 0));
        write(root.filePath(QStringLiteral("fw/CODE.fd")), QByteArray(1024, 'c'));
        write(root.filePath(QStringLiteral("fw/VARS.fd")), QByteArray(1024, 'v'));
        host.architecture = QStringLiteral("x86_64");
        host.emulator = QStringLiteral(TOVRA_SOURCE_DIR "/tests/machines/runtime/support/fake-qemu.py");
        host.processors = 2;
        // Widened before the shift: 4 << 30 is 4294967296, too large for a 32-bit int.
        host.memoryBytes = qint64(4) << 30;
        host.firmware = Firmware{root.filePath(QStringLiteral("fw/CODE.fd")),
                                 root.filePath(QStringLiteral("fw/VARS.fd"))};
        options.network = VMNetwork::parse(QStringLiteral("isolated"), {});
        options.vmsFolder = vms;
        options.runFolder = root.filePath(QStringLiteral("run"));
        options.accelerator = QemuAccelerator::Choice::emulated;
        // Process-wide: child processes started later inherit it, and it outlasts this object.
        qputenv("FAKE_QEMU_MODE", "flood");
        config.id = QStringLiteral("flood");
        config.name = QStringLiteral("Flood");
        config.cpus = 1;
        config.memoryMB = 256;
        config.user = QStringLiteral("dev");
    }

    BackendFactory factory() const {
        // Captures `this`, so the FloodGuest must stay alive and unmoved while the factory is in
        // use.
        return [this](const VMConfig& c) -> std::unique_ptr<VMBackend> {
            return std::make_unique<QemuBackend>(c, options, host);
        };
    }

private:
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A failed open is silent and surfaces only when the file is needed.
        if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    }
};

} // namespace tovra::machines::bench
