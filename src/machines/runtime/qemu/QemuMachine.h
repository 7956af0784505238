#pragma once

#include "QemuHost.h"
#include "machines/library/records/VMConfig.h"
#include "machines/runtime/VMNetwork.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tovra::machines {

// The virtual hardware of one start, settled before QEMU runs: every file exists and opened.
struct QemuMachine {
    QString folder;
    QString disk;
    std::optional<QString> seed; // only when "seed.iso" exists
    QString uuid;                // kept in "machine-id"
    QString efiVars;
    Firmware firmware;
    int cpus = 1;
    int memoryMB = 128;
    QString macAddress; // canonical "52:54:00:ab:cd:ef"; empty keeps QEMU's default

    bool operator==(const QemuMachine&) const = default;

    // Clamps CPUs and memory to the host, keeps or makes "machine-id" (a UUID; anything else is
    // replaced) and "efi-vars" (a copy of the firmware's template, made once), and opens "disk.img"
    // and "seed.iso" so that a file that cannot be used fails here, before anything is launched.
    // Throws VMError ("disk.img: No such file or directory"). Files made stay when a later step fails.
    static QemuMachine make(const VMConfig& config, const QString& folder, const QemuHost& host);

    // "0A:1b:0:ff:3:9C" → "0a:1b:00:ff:03:9c"; empty when it is not a unicast Ethernet address.
    static QString canonicalMAC(const QString& text);
};

// What one launch adds to the machine: where QMP, the console and the boot log listen, the
// network. QEMU listens on paths of the run folder rather than on descriptors the program hands it,
// so that a later owner can connect to a run a crashed one left.
struct QemuLaunch {
    QString qmpSocket;
    VMNetwork network;
    quint16 sshPort = 0; // user and isolated modes
    QList<PortForward> forwards; // user and isolated modes: the guest ports opened on the loopback
    QString consoleSocket;
    QString serialSocket;
    // QEMU's own copy of everything the guest writes to its console, connected or not.
    QString consoleLog;
    // The disk and the firmware's variable store in QEMU's snapshot mode: the guest's writes go to
    // temporary overlays dropped when QEMU ends, and "disk.img" and "efi-vars" are only read.
    bool discardChanges = false;
};

// QEMU's argument list (without the program) for a machine on a host: a pure function, nothing is
// launched or touched.
QStringList qemuArguments(const QemuMachine& machine, const QemuHost& host, const QemuLaunch& launch);

// A value inside QEMU's option syntax: commas doubled, so a path cannot add options of its own.
QString qemuOptionValue(const QString& value);

} // namespace tovra::machines
