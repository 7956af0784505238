#pragma once

#include <QObject>
#include <QPointer>

#include "shared/ui/MainWindow.h"

namespace tovra {
class FlippedView;
class SettingsBus;
} // namespace tovra

namespace tovra::machines {

// Owns the main window for the life of the process and keeps it in step with the shared settings.
class MachinesAppDelegate : public QObject {
    Q_OBJECT
public:
    explicit MachinesAppDelegate(QObject* parent = nullptr);
    ~MachinesAppDelegate() override;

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

} // namespace tovra::machines
