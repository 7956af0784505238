#include "MachinesApp.h"
#include "MachinesAppDelegate.h"
#include "MachinesOptions.h"
#include "MachinesTest.h"
#include "machines/console/ConsoleClient.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/VMFolderLock.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMScheduler.h"
#include "shared/ui/ProgramMain.h"
#include "shared/ui/SingleInstance.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

int main(int argc, char** argv) {
    using namespace tovra::machines;
    return tovra::programMain(
        argc, argv,
        {QStringLiteral("TovraMachines"), tovra::AppIcon::Variant::machines,
         QStringLiteral("dev.tovra.Machines"),
         []() -> std::unique_ptr<QObject> {
             // "--background" (the tovra command starting the owner of the machines): no window now.
             const bool background = QCoreApplication::arguments().contains(QStringLiteral("--background"));
             // One copy per VMs folder: a later one brings the running one forward and leaves; a later
             // background one just leaves, the running copy being what it was started for.
             if (!VMFolderLock::acquire()) {
                 if (background) return nullptr;
                 const bool raised = tovra::SingleInstance(tovra::SingleInstance::serverName(
                                                               QStringLiteral("dev.tovra.Machines")))
                                         .activateRunningCopy();
                 // Unreachable (another user's copy, another session, one still starting): say why
                 // this copy stops instead of leaving without a word.
                 if (!raised)
                     std::fprintf(stderr, "Another Tovra Machines is using %s\n",
                                  QFile::encodeName(VMLibrary::directory()).constData());
                 return nullptr;
             }
             auto delegate = std::make_unique<MachinesAppDelegate>(VMManager::shared(), VMScheduler::system(),
                                                                   MachinesApp::currentHost());
             delegate->setShowsWindowAtLaunch(!background);
             delegate->applicationDidFinishLaunching();
             return delegate;
         },
         // "--console PATH [NAME]" runs the console client inside a terminal window and never returns.
         // "--help" and an unknown option print the usage and leave.
         [](int argc, char** argv) {
             if (const std::optional<int> status = MachinesOptions::handle(argc, argv)) return status;
             const std::optional<int> console = consoleMode(argc, argv);
             if (!console) MachinesTest::choosePlatform();
             return console;
         }});
}
