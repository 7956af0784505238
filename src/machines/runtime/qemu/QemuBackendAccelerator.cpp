// KVM that cannot run the guest: the signs of it, and the emulated restart under "auto".
#include "QemuBackend.h"

#include <csignal>

namespace tovra::machines {

QString QemuBackend::acceleratorName() const {
    return QemuHost::backendName(m_kvm);
}

bool QemuBackend::kvmStartFailed() const {
    return m_kvm && QemuAccelerator::mayFallBack(m_options.accelerator);
}

void QemuBackend::kvmCannotRunGuest() {
    if (m_fallingBack || m_ended || m_forced || !kvmStartFailed()) return;
    m_fallingBack = true;
    QemuAccelerator::shared().kvmCannotRunGuests(m_host);
    emit notice(QStringLiteral("KVM could not run ") + m_config.name +
                QStringLiteral(" on this computer; starting it emulated"));
    m_startLimit.stop();
    m_connectRetry.stop();
    m_addressPoll.stop();
    // The guest is dead in QEMU's hands: nothing orderly is left to wait for.
    if (m_process && m_process->isRunning()) m_process->signal(SIGKILL);
}

std::optional<QString> QemuBackend::internalErrorText() const {
    // After "KVM internal error. Suberror: 1" QEMU dumps the registers: the line naming the error
    // is the one to show, not the last.
    const QList<QByteArray> lines = m_process ? m_process->errorTail().split('\n') : QList<QByteArray>{};
    for (const QByteArray& line : lines)
        if (line.toLower().contains("internal error")) return QString::fromLocal8Bit(line.trimmed());
    const QString last = failureText(0, false);
    if (last.startsWith(QLatin1String("QEMU exited"))) return std::nullopt;
    return last;
}

} // namespace tovra::machines
