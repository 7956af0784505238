#include "shared/ui/ProgramMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QStyleFactory>

namespace tovra {

int programMain(int argc, char** argv, const Program& program) {
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--render-icon") != 0) continue;
        if (i + 1 < argc) {
            // No display is needed to draw into an image.
            QCoreApplication app(argc, argv);
            AppIcon::render(QString::fromLocal8Bit(argv[i + 1]), program.icon);
            return 0;
        }
        break;
    }

    if (program.beforeApplication) {
        if (const std::optional<int> status = program.beforeApplication(argc, argv)) return *status;
    }

    QApplication app(argc, argv);
    // The application name is also the X11 window class the desktop entries' StartupWMClass names.
    QApplication::setApplicationName(program.applicationName);
    QGuiApplication::setDesktopFileName(program.desktopId);
    // <bin>/../share/icons holds the rendered icons in a build folder and in any install prefix alike.
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths()
                               << QApplication::applicationDirPath() + QStringLiteral("/../share/icons"));
    QApplication::setWindowIcon(QIcon::fromTheme(program.desktopId));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const std::unique_ptr<QObject> shell = program.launch();
    if (!shell) return 0;
    return app.exec();
}

} // namespace tovra
