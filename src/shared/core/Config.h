#pragma once

#include "Palette.h"

#include <QObject>

namespace tovra {

// The applied settings of this process. Lives on the main thread for the whole process;
// views read it whenever they colour themselves.
class Config : public QObject {
    Q_OBJECT
public:
    static constexpr auto defaultThemeID = "catppuccin-mocha-blue-contrast";

    static Config& shared();

    // "TOVRA_CONFIG_DIR" when set (relative to the current directory), else ~/.config/tovra.
    static QString directory();

    // Reads settings.json and applies it; never fails, never writes.
    void load();

    // The in-process notification's name differs per program ("TovraContainersConfigDidChange", …).
    QString configDidChangeName() const { return m_configDidChangeName; }
    void setConfigDidChangeName(const QString& name) { m_configDidChangeName = name; }

    QString themeID = QStringLiteral("catppuccin-mocha");
    Palette palette = Palette::mocha();
    double windowOpacity = 1.0;
    bool hideTitlebar = false;

signals:
    // Posted by each program's shell after a reload caused by the cross-application notice.
    void configDidChange();

private:
    Config() = default;
    QString m_configDidChangeName;
};

} // namespace tovra
