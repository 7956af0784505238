// tovra-bench-vm-creation: times one step of the creation pipeline for bench/machines.sh, in the
// VMs folder and through the mirror the environment names (TOVRA_VMS_DIR, TOVRA_IMAGE_MIRROR).
//   base IMAGE_ID         prepares the entry's base image (download + unpack or convert)
//   create IMAGE_ID NAME  creates a machine (the base image should already be cached)
// Prints the step's wall time in seconds on standard output.
#include "machines/library/creation/VMCreation.h"
#include "machines/library/images/BaseImageCache.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <exception>
#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<int> run(QStringList arguments) {
    const auto quiet = [](const QString&, std::optional<double>) {};
    QElapsedTimer clock;
    try {
        if (arguments.size() == 2 && arguments[0] == QLatin1String("base")) {
            const auto image = tovra::machines::CloudImage::image(arguments[1]);
            if (!image) throw std::runtime_error("unknown image");
            clock.start();
            QCoro::Task<QString> task = tovra::machines::VMLibrary::baseImage(*image, quiet);
            co_await std::move(task);
        } else if (arguments.size() == 3 && arguments[0] == QLatin1String("create")) {
            clock.start();
            QCoro::Task<tovra::machines::VMConfig> task =
                tovra::machines::VMLibrary::create(arguments[2], 2, 1024, 20, arguments[1], quiet);
            co_await std::move(task);
        } else {
            std::fprintf(stderr, "usage: tovra-bench-vm-creation base IMAGE_ID | create IMAGE_ID NAME\n");
            co_return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovra-bench-vm-creation: %s\n", error.what());
        co_return 1;
    }
    std::printf("%.3f\n", double(clock.nsecsElapsed()) / 1e9);
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return QCoro::waitFor(run(arguments));
}
