#pragma once

#include <QObject>
#include <QPointer>

#include "shared/MainWindow.h"

namespace tovra {
class FlippedView;
class SettingsBus;
} // namespace tovra

namespace tovra::containers {

// Owns the main window for the life of the process and keeps it in step with the shared settings.
class ContainersAppDelegate : public QObject {
    Q_OBJECT
public:
    explicit ContainersAppDelegate(QObject* parent = nullptr);
    ~ContainersAppDelegate() override;

    void applicationDidFinishLaunching();
    void showWindow();
    void applyTitlebar();

    MainWindow* window() const { return m_window; }
    FlippedView* rootView() const { return m_root; }

private:
    void applyColors();

    QPointer<MainWindow> m_window;
    FlippedView* m_root = nullptr;
    SettingsBus* m_settingsBus = nullptr;
};

} // namespace tovra::containers
