#include "MachinesApp.h"
#include "MachinesAppDelegate.h"
#include "machines/console/ConsoleClient.h"
#include "machines/library/VMFolderLock.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMScheduler.h"
#include "shared/AppIcon.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStyleFactory>

int main(int argc, char** argv) {
    using namespace tovra::machines;
    // "--render-icon PATH" draws the icon and leaves; "--render-icon" last starts the program.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--render-icon") != 0) continue;
        if (i + 1 < argc) {
            // No display is needed to draw into an image.
            QCoreApplication app(argc, argv);
            tovra::AppIcon::render(QString::fromLocal8Bit(argv[i + 1]), tovra::AppIcon::Variant::machines);
            return 0;
        }
        break;
    }
    // "--console PATH [NAME]" runs the console client inside a terminal window and never returns.
    if (const std::optional<int> status = consoleMode(argc, argv)) return *status;

    // One copy per VMs folder: a later one brings the running one forward and leaves.
    if (!VMFolderLock::acquire()) {
        QCoreApplication app(argc, argv);
        VMFolderLock::showRunningCopy();
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TovraMachines"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    MachinesAppDelegate delegate(VMManager::shared(), VMScheduler::system(), MachinesApp::currentHost());
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
