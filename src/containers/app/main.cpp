#include "ContainersAppDelegate.h"
#include "shared/ui/ProgramMain.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
    using tovra::containers::ContainersAppDelegate;
#ifdef __GLIBC__
    // Blocks this large (an engine's answer listing thousands of containers is megabytes) get a
    // mapping of their own that goes back to the system when freed. Left to itself, glibc raises the
    // threshold after the first such block is freed, and each refresh's answer then stays behind in
    // the arena of whichever worker thread received it.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing that threshold also fixes this one at its small default, and the workers would then give
    // memory back and fault it in again on every request of every refresh: a steady cost in CPU.
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
    return tovra::programMain(argc, argv,
                              {QStringLiteral("TovraContainers"), tovra::AppIcon::Variant::containers,
                               QStringLiteral("dev.tovra.Containers"), []() -> std::unique_ptr<QObject> {
                                   auto delegate = std::make_unique<ContainersAppDelegate>();
                                   // False: another copy runs and was brought forward.
                                   if (!delegate->applicationDidFinishLaunching()) return nullptr;
                                   return delegate;
                               }});
}
