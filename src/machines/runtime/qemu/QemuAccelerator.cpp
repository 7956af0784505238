/*
 * Decides whether a start uses KVM by weighing the caller's choice or the settings, what the host
 * offers, and whether KVM has already failed to run a guest. A failure is held in memory for this
 * process and stored in the program's state with a fingerprint of the host. Later launches compare
 * that fingerprint with a new one, and any difference lets KVM be tried again.
 */
#include "QemuAccelerator.h"

#include "shared/core/Config.h"
#include "shared/core/ProgramState.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

namespace tovra::machines {

QemuAccelerator::Choice QemuAccelerator::parse(const QString& text) {
    if (text == QLatin1String("kvm")) return Choice::kvm;
    if (text == QLatin1String("emulated")) return Choice::emulated;
    return Choice::automatic;
}

QemuAccelerator::Choice QemuAccelerator::fromSettings() {
    // Read anew at each call, so an edited setting counts from the next start. A missing file,
    // broken JSON or absent key all end as automatic.
    QFile file(QDir(tovra::Config::directory()).filePath(QStringLiteral("settings.json")));
    if (!file.open(QIODevice::ReadOnly)) return Choice::automatic;
    return parse(QJsonDocument::fromJson(file.readAll()).object().value("vmAccelerator").toString());
}

QemuAccelerator& QemuAccelerator::shared() {
    // Starts and listeners need the same instance to share the finding and its changed() signal.
    static QemuAccelerator accelerator;
    return accelerator;
}

bool QemuAccelerator::usesKvm(const QemuHost& host, std::optional<Choice> choice) const {
    switch (choice.value_or(fromSettings())) {
    case Choice::kvm:
        return true; // the user's word: QEMU says plainly when it cannot
    case Choice::emulated:
        return false;
    case Choice::automatic:
        // Only this case consults the finding; a forced "kvm" ignores both it and host.kvm.
        // Without host.kvm the stored state is not read.
        return host.kvm && !kvmFailed(host);
    }
    return false;
}

QJsonObject QemuAccelerator::fingerprint(const QemuHost& host) {
    QJsonObject facts;
    const QFileInfo program(host.emulator);
    // Links are resolved, so pointing the same path at another QEMU changes the fingerprint.
    facts.insert(QStringLiteral("qemu"), program.canonicalFilePath());
    facts.insert(QStringLiteral("qemuSize"), program.size());
    facts.insert(QStringLiteral("qemuTime"), program.lastModified().toMSecsSinceEpoch());
    utsname system{};
    // A fact that cannot be read is left out, and its absence counts as a difference too when
    // fingerprints are compared.
    if (::uname(&system) == 0) facts.insert(QStringLiteral("kernel"), QString::fromLocal8Bit(system.release));
    struct stat device {};
    // Not its times: /dev is made afresh at every boot.
    if (::stat("/dev/kvm", &device) == 0)
        facts.insert(QStringLiteral("kvm"), QStringLiteral("%1:%2 %3:%4 %5")
                                                .arg(major(device.st_rdev))
                                                .arg(minor(device.st_rdev))
                                                .arg(device.st_uid)
                                                .arg(device.st_gid)
                                                .arg(device.st_mode & 07777, 0, 8));
    return facts;
}

bool QemuAccelerator::kvmFailed(const QemuHost& host) const {
    // A failure seen in this process counts for whichever QEMU is asked about, not just the one
    // that failed.
    if (m_kvmFailed) return true;
    // The stored finding is compared once per emulator path and then remembered, so repeated
    // questions do not read the state and the host's facts again; another path replaces the
    // remembered answer.
    if (!m_recalled || m_recalled->first != host.emulator) {
        const QJsonValue kept = ProgramState::value(QLatin1String(stateKey));
        m_recalled = std::pair(host.emulator, kept.isObject() && kept.toObject() == fingerprint(host));
    }
    return m_recalled->second;
}

void QemuAccelerator::kvmCannotRunGuests(const QemuHost& host) {
    // Kept even when this process knew already: another QEMU may have been the one that failed.
    ProgramState::setValue(QLatin1String(stateKey), fingerprint(host));
    m_recalled = std::pair(host.emulator, true);
    if (m_kvmFailed) return;
    m_kvmFailed = true;
    // Sent after both members are set, so a listener that asks usesKvm() gets the new answer.
    // Further failures return above, as the outcome for automatic starts is already the same.
    emit changed();
}

QString QemuAccelerator::backendName(const QemuHost& host) const {
    // Passes no choice, so the name follows the settings and not a choice given for a single
    // start.
    return QemuHost::backendName(usesKvm(host));
}

} // namespace tovra::machines
