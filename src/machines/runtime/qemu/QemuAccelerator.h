#pragma once

#include "QemuHost.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <optional>
#include <utility>

namespace tovra::machines {

// Which accelerator QEMU starts with, and what the program has learnt about KVM on this host.
// A /dev/kvm that opens proves nothing: on nested hosts QEMU stops the firmware at once with "KVM
// internal error". Under "auto" such a start is restarted emulated and KVM is not tried again. The
// finding is kept for this computer in the program's state ($XDG_STATE_HOME/tovra/state.json), so
// that later launches start emulated and say so from the start; it is tried again once QEMU, the
// kernel or /dev/kvm is not what it was then. Main thread.
class QemuAccelerator : public QObject {
    Q_OBJECT
public:
    QemuAccelerator() = default;

    // The settings key "vmAccelerator": "auto" (absent or unknown), "kvm" or "emulated".
    enum class Choice { automatic, kvm, emulated };
    static Choice parse(const QString& text);
    static Choice fromSettings();

    static QemuAccelerator& shared();

    // Whether a start made now uses KVM, under `choice` (none: the settings').
    bool usesKvm(const QemuHost& host, std::optional<Choice> choice = std::nullopt) const;
    // Whether a KVM start that cannot run its guest may start again emulated.
    static bool mayFallBack(std::optional<Choice> choice) {
        return choice.value_or(fromSettings()) == Choice::automatic;
    }

    // A KVM start on `host` failed to run its guest: from now on starts under "auto" are emulated,
    // in this process and in later ones while `host`'s QEMU, kernel and /dev/kvm stay the same.
    void kvmCannotRunGuests(const QemuHost& host);
    // Whether KVM was found unable to run guests on `host`, here or by an earlier launch.
    bool kvmFailed(const QemuHost& host) const;
    bool kvmFailed() const { return m_kvmFailed; }

    // What the finding depends on: QEMU's program (its size and time, which change with its
    // version), the kernel's release, and /dev/kvm (its device, owner and mode).
    static QJsonObject fingerprint(const QemuHost& host);
    // The state file's member holding the finding.
    static constexpr auto stateKey = "machinesKvmCannotRunGuests";

    // "QEMU + KVM" or "QEMU (emulated)": what a machine started now runs on.
    QString backendName(const QemuHost& host) const;

    // Forgets what was learnt in this process (tests); the state file is the caller's.
    void resetForTesting() {
        m_kvmFailed = false;
        m_recalled.reset();
    }

signals:
    // What starts use from now on changed.
    void changed();

private:
    bool m_kvmFailed = false;
    // What the state file said, for the QEMU program it was read for.
    mutable std::optional<std::pair<QString, bool>> m_recalled;
};

} // namespace tovra::machines
