/*
 * Answers from the process-wide QemuAccelerator and the detected host, keeping no state here, so
 * an answer can change once KVM fails.
 */
#include "BackendChoice.h"

#include "qemu/QemuAccelerator.h"
#include "qemu/QemuBackend.h"
#include "qemu/QemuHost.h"

namespace tovra::machines::BackendChoice {

BackendFactory factory() {
    return QemuBackend::factory();
}

bool hardwareAccelerated() {
    return QemuAccelerator::shared().usesKvm(QemuHost::detect());
}

// False on a host without KVM: there emulation is no failure. std::nullopt names no particular
// accelerator.
bool hardwareUnusable() {
    const QemuHost& host = QemuHost::detect();
    return host.kvm && QemuAccelerator::mayFallBack(std::nullopt) &&
           QemuAccelerator::shared().kvmFailed(host);
}

QString runsOn() {
    return QemuAccelerator::shared().backendName(QemuHost::detect());
}

// The returned handle lets a caller disconnect before `context` is destroyed.
QMetaObject::Connection onChange(QObject* context, std::function<void()> changed) {
    return QObject::connect(&QemuAccelerator::shared(), &QemuAccelerator::changed, context,
                            std::move(changed));
}

} // namespace tovra::machines::BackendChoice
