/*
 * Turns the settings text into a network mode and back. Whatever is absent, unreadable or not
 * recognised ends as the default, user mode, without an error.
 */
#include "VMNetwork.h"

#include "shared/core/Config.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace tovra::machines {

VMNetwork VMNetwork::parse(const QString& text, const QString& leaseFile) {
    VMNetwork network;
    network.leaseFile = leaseFile;
    if (text == QLatin1String("isolated")) {
        network.mode = Mode::isolated;
    } else if (text.startsWith(QLatin1String("bridge:"))) {
        // The name goes into QEMU's option syntax: interface-name characters only, so a comma
        // cannot add options of its own.
        static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
        // The prefix is 7 characters long, so "bridge:br0" leaves "br0". A name that fails the
        // pattern, such as "br0,x", leaves the mode at user and the bridge empty.
        const QString bridge = text.mid(7);
        if (name.match(bridge).hasMatch()) {
            network.mode = Mode::bridge;
            network.bridge = bridge;
        }
    }
    return network;
}

VMNetwork VMNetwork::fromSettings() {
    QFile file(QDir(tovra::Config::directory()).filePath(QStringLiteral("settings.json")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Broken JSON gives an empty object, and a missing or non-string mode gives an empty string,
    // so both end as user mode.
    const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
    return parse(settings.value("vmNetwork").toString(), settings.value("vmLeaseFile").toString());
}

QString VMNetwork::text() const {
    switch (mode) {
    case Mode::user: return QStringLiteral("user");
    case Mode::isolated: return QStringLiteral("isolated");
    case Mode::bridge: return QStringLiteral("bridge:") + bridge;
    }
    return {};
}

} // namespace tovra::machines
