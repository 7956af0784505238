#include "MachinesAppDelegate.h"
#include "shared/ui/ProgramMain.h"

int main(int argc, char** argv) {
    using tovra::machines::MachinesAppDelegate;
    return tovra::programMain(argc, argv,
                              {QStringLiteral("TovraMachines"), tovra::AppIcon::Variant::machines,
                               QStringLiteral("dev.tovra.Machines"), []() -> std::unique_ptr<QObject> {
                                   auto delegate = std::make_unique<MachinesAppDelegate>();
                                   delegate->applicationDidFinishLaunching();
                                   return delegate;
                               }});
}
