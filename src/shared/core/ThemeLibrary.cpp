/*
 * Collects theme files from two folders into one map keyed by id, then sorts the values and caches
 * the list. Lookups go through that cache, so files added later show up only after a call with
 * reload set, as Config::load makes.
 */
#include "ThemeLibrary.h"

#include "Config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <algorithm>

namespace tovra::ThemeLibrary {

namespace {

// Empty means not scanned yet, unlike a scan that found no themes, which leaves an empty list and
// is not repeated.
std::optional<QList<Theme>>& cache() {
    static std::optional<QList<Theme>> themes;
    return themes;
}

void scanFolder(const QString& folder, QMap<QString, Theme>& byID) {
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QString fileName = entry.fileName();
        // The last dot decides: "my.dark.theme" has the id "my.dark".
        const qsizetype dot = fileName.lastIndexOf(u'.');
        if (dot < 0 || QStringView(fileName).mid(dot + 1) != QLatin1String("theme")) continue;
        QFile file(entry.filePath());
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString id = fileName.left(dot);
        if (auto theme = Theme::parse(id, QString::fromUtf8(file.readAll()))) byID.insert(id, *theme);
    }
}

} // namespace

std::optional<QString> bundledDirectory() {
    QStringList candidates;
    // applicationDirPath needs an application object to exist.
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/../share/tovra/Themes");
    candidates << QDir::current().filePath(QStringLiteral("Resources/Themes"));
    for (const QString& path : candidates)
        if (QFileInfo::exists(path)) return QDir::cleanPath(path);
    return std::nullopt;
}

const QList<Theme>& all(bool reload) {
    auto& themes = cache();
    if (themes && !reload) return *themes;

    QMap<QString, Theme> byID;
    if (auto shipped = bundledDirectory()) scanFolder(*shipped, byID);
    scanFolder(QDir(Config::directory()).filePath(QStringLiteral("themes")), byID);

    // The map yields themes in id order, and the stable sort keeps that order where mode and name
    // are equal.
    QList<Theme> sorted = byID.values();
    std::stable_sort(sorted.begin(), sorted.end(), [](const Theme& a, const Theme& b) {
        if (a.palette.isLight != b.palette.isLight) return !a.palette.isLight;
        return a.name.toLower() < b.name.toLower();
    });
    // This changes the list behind references handed out earlier, so pointers to its elements must
    // not outlive a reload; theme() returns a copy.
    themes = std::move(sorted);
    return *themes;
}

std::optional<Theme> theme(const std::optional<QString>& id) {
    if (!id) return std::nullopt;
    for (const Theme& theme : all())
        if (theme.id == *id) return theme;
    return std::nullopt;
}

} // namespace tovra::ThemeLibrary
