/*
 * Carries a "settings changed" signal between processes over the session bus and, once
 * followIntoConfig() is called, reloads the shared Config on each one received.
 */
#include "SettingsBus.h"

#include "shared/core/Config.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace tovra {

SettingsBus::SettingsBus(QObject* parent) : QObject(parent) {}

bool SettingsBus::listen() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // Qt 6.4 delivers bus signals reliably only to the string-based SLOT() form.
    return bus.connect(QString(), QLatin1String(path), QLatin1String(interface), QLatin1String(member), this,
                       SLOT(onSettingsChanged()));
}

bool SettingsBus::post() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // True means the message was queued, not that anyone received it.
    return bus.send(QDBusMessage::createSignal(QLatin1String(path), QLatin1String(interface), QLatin1String(member)));
}

void SettingsBus::followIntoConfig() {
    connect(this, &SettingsBus::changedAcrossApps, this, [] {
        // Loading comes first, so that slots of configDidChange read the new values.
        Config::shared().load();
        emit Config::shared().configDidChange();
    });
}

void SettingsBus::onSettingsChanged() { emit changedAcrossApps(); }

} // namespace tovra
