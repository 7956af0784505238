#include "QemuAccelerator.h"

#include "shared/core/Config.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace tovra::machines {

QemuAccelerator::Choice QemuAccelerator::parse(const QString& text) {
    if (text == QLatin1String("kvm")) return Choice::kvm;
    if (text == QLatin1String("emulated")) return Choice::emulated;
    return Choice::automatic;
}

QemuAccelerator::Choice QemuAccelerator::fromSettings() {
    QFile file(QDir(tovra::Config::directory()).filePath(QStringLiteral("settings.json")));
    if (!file.open(QIODevice::ReadOnly)) return Choice::automatic;
    return parse(QJsonDocument::fromJson(file.readAll()).object().value("vmAccelerator").toString());
}

QemuAccelerator& QemuAccelerator::shared() {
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
        return host.kvm && !m_kvmFailed;
    }
    return false;
}

void QemuAccelerator::kvmCannotRunGuests() {
    if (m_kvmFailed) return;
    m_kvmFailed = true;
    emit changed();
}

QString QemuAccelerator::backendName(const QemuHost& host) const {
    return QemuHost::backendName(usesKvm(host));
}

} // namespace tovra::machines
