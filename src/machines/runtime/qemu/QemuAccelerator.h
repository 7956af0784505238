#pragma once

#include "QemuHost.h"

#include <QObject>
#include <QString>
#include <optional>

namespace tovra::machines {

// Which accelerator QEMU starts with, and what the program has learnt about KVM on this host.
// A /dev/kvm that opens proves nothing: on nested hosts QEMU stops the firmware at once with "KVM
// internal error". Under "auto" such a start is restarted emulated and KVM is not tried again for
// the rest of the process. Main thread.
class QemuAccelerator : public QObject {
    Q_OBJECT
public:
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

    // A KVM start failed to run its guest: from now on starts under "auto" are emulated.
    void kvmCannotRunGuests();
    bool kvmFailed() const { return m_kvmFailed; }

    // "QEMU + KVM" or "QEMU (emulated)": what a machine started now runs on.
    QString backendName(const QemuHost& host) const;

    // Forgets what was learnt (tests).
    void resetForTesting() { m_kvmFailed = false; }

signals:
    // What starts use from now on changed.
    void changed();

private:
    bool m_kvmFailed = false;
};

} // namespace tovra::machines
