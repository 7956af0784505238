#pragma once

#include "shared/ui/AppIcon.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tovra {

// What a program's main() passes to programMain().
struct Program {
    QString applicationName;
    AppIcon::Variant icon;
    // The installed desktop entry and icon name ("dev.tovra.Containers"): desktops group the
    // program's windows under that entry.
    QString desktopId;
    // Called once the application object exists: makes the program's shell and launches it. Null
    // when this start's whole job is already done (another copy was brought forward): the program
    // then ends at once with status 0. The shell lives until the event loop ends.
    std::function<std::unique_ptr<QObject>()> launch;
    // Optional: runs after the icon option and before any application object exists, for modes that
    // never show a window (the console client). A value is the process's exit status.
    std::function<std::optional<int>(int argc, char** argv)> beforeApplication = {};
};

// The entry point both programs share. "--render-icon PATH" draws the icon into PATH and leaves,
// without a display; "--render-icon" as the last argument starts the program as usual. Otherwise:
// the application object, its name, the Fusion style, the shell, the event loop.
int programMain(int argc, char** argv, const Program& program);

} // namespace tovra
