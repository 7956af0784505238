// tovra-bench-vm-creation: times one step of the creation pipeline for bench/machines.sh, in the
// VMs folder and through the mirror the environment names (TOVRA_VMS_DIR, TOVRA_IMAGE_MIRROR).
//   base IMAGE_ID         prepares the entry's base image (download + unpack or convert)
//   create IMAGE_ID NAME  creates a machine (the base image should already be cached)
// Prints the step's wall time in seconds on standard output; for `base`, also the seconds to the
// start of the conversion (sums, download and its check) and to its last table on standard error,
// as "stages DOWNLOADED CONVERTED TOTAL", so a figure can be taken apart.
#include "machines/library/creation/VMCreation.h"
#include "machines/library/images/BaseImageCache.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cstdio>
#include <exception>
#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<int> run(QStringList arguments) {
    const auto quiet = [](const QString&, std::optional<double>) {};
    QElapsedTimer clock;
    // Set from the thread that reports; read after the step, once that thread is done.
    std::atomic<qint64> downloaded{-1}, converted{-1};
    const auto stages = [&](const QString& status, std::optional<double> fraction) {
        if (!status.startsWith(QLatin1String("Converting"))) return;
        qint64 unset = -1;
        downloaded.compare_exchange_strong(unset, clock.nsecsElapsed());
        if (fraction && *fraction >= 1.0) converted = clock.nsecsElapsed();
    };
    try {
        if (arguments.size() == 2 && arguments[0] == QLatin1String("base")) {
            const auto image = tovra::machines::CloudImage::image(arguments[1]);
            if (!image) throw std::runtime_error("unknown image");
            clock.start();
            QCoro::Task<QString> task = tovra::machines::VMLibrary::baseImage(*image, stages);
            co_await std::move(task);
            std::fprintf(stderr, "stages %.3f %.3f %.3f\n", double(downloaded) / 1e9, double(converted) / 1e9,
                         double(clock.nsecsElapsed()) / 1e9);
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
