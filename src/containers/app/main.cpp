#include "ContainersAppDelegate.h"
#include "shared/ui/ProgramMain.h"

int main(int argc, char** argv) {
    using tovra::containers::ContainersAppDelegate;
    return tovra::programMain(argc, argv,
                              {QStringLiteral("TovraContainers"), tovra::AppIcon::Variant::containers,
                               QStringLiteral("dev.tovra.Containers"), []() -> std::unique_ptr<QObject> {
                                   auto delegate = std::make_unique<ContainersAppDelegate>();
                                   // False: another copy runs and was brought forward.
                                   if (!delegate->applicationDidFinishLaunching()) return nullptr;
                                   return delegate;
                               }});
}
