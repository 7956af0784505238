#include "ContainersAppDelegate.h"
#include "shared/AppIcon.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QStyleFactory>

int main(int argc, char** argv) {
    // "--render-icon PATH" draws the icon and leaves; "--render-icon" last starts the program.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--render-icon") != 0) continue;
        if (i + 1 < argc) {
            // No display is needed to draw into an image.
            QCoreApplication app(argc, argv);
            tovra::AppIcon::render(QString::fromLocal8Bit(argv[i + 1]), tovra::AppIcon::Variant::containers);
            return 0;
        }
        break;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TovraContainers"));
    // Desktops group the windows under the installed entry and icon; the icon theme search also
    // covers <bin>/../share/icons, so a build folder or any prefix shows the same icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("dev.tovra.Containers"));
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths()
                               << QApplication::applicationDirPath() + QStringLiteral("/../share/icons"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("dev.tovra.Containers")));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    tovra::containers::ContainersAppDelegate delegate;
    // False: another copy runs and was brought forward; that is this start's whole job.
    if (!delegate.applicationDidFinishLaunching()) return 0;
    return app.exec();
}
