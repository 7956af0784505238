#pragma once

#include <QObject>

namespace tovra {

// The cross-application settings notice: a D-Bus signal on the session bus
// (path /dev/tovra, interface dev.tovra, member settingsChanged, no arguments) that any
// program of the family sends after rewriting settings.json. These programs only listen.
class SettingsBus : public QObject {
    Q_OBJECT
public:
    static constexpr auto path = "/dev/tovra";
    static constexpr auto interface = "dev.tovra";
    static constexpr auto member = "settingsChanged";

    explicit SettingsBus(QObject* parent = nullptr);

    // False without a session bus; the program then simply gets no cross-application reloads.
    bool listen();

    // Sends the notice (for tools and tests; the programs never write settings).
    static bool post();

    // The shells' reaction: reload the settings, then tell this process's windows.
    void followIntoConfig();

signals:
    void changedAcrossApps();

private slots:
    void onSettingsChanged();
};

} // namespace tovra
