/*
 * Fills the process-wide settings from settings.json and the theme library. A load gathers values
 * into locals, assigns them, rescans the themes and copies the chosen palette. It emits no signal;
 * that is left to the caller.
 */
#include "Config.h"

#include "ThemeLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace tovra {

Config& Config::shared() {
    static Config* config = new Config; // never destroyed: views may read it during teardown
    return *config;
}

QString Config::directory() {
    if (qEnvironmentVariableIsSet("TOVRA_CONFIG_DIR"))
        return QFileInfo(qEnvironmentVariable("TOVRA_CONFIG_DIR")).absoluteFilePath();
    return QDir::home().filePath(QStringLiteral(".config/tovra"));
}

void Config::load() {
    // Starting from defaults means a reload resets a window setting the file no longer holds,
    // instead of keeping the earlier value.
    std::optional<QString> id;
    bool hide = false;
    double opacity = 0.9;

    QFile file(QDir(directory()).filePath(QStringLiteral("settings.json")));
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        if (doc.isObject()) {
            const QJsonObject settings = doc.object();
            if (settings.value(QLatin1String("theme")).isString())
                id = settings.value(QLatin1String("theme")).toString();
            // A missing or non-boolean member falls through to the kitty-prefixed key; opacity
            // works the same way.
            if (const auto v = settings.value(QLatin1String("hideTitleBars")); v.isBool())
                hide = v.toBool();
            else if (const auto fallback = settings.value(QLatin1String("kittyHideTitlebar")); fallback.isBool())
                hide = fallback.toBool();
            if (const auto v = settings.value(QLatin1String("windowOpacity")); v.isDouble())
                opacity = v.toDouble();
            else if (const auto fallback = settings.value(QLatin1String("kittyOpacity")); fallback.isDouble())
                opacity = fallback.toDouble();
        }
    }

    hideTitlebar = hide;
    windowOpacity = std::clamp(opacity, 0.3, 1.0);

    // The rescan must come before the lookup, which reads the cached list.
    ThemeLibrary::all(true);
    auto theme = ThemeLibrary::theme(id.value_or(QString::fromLatin1(defaultThemeID)));
    if (!theme) theme = ThemeLibrary::theme(QString::fromLatin1(defaultThemeID));
    // Without even the default theme, the previous themeID and palette stay, though the two window
    // settings above are already applied.
    if (!theme) return;
    themeID = theme->id;
    palette = theme->palette;
}

} // namespace tovra
