/*
 * Runs the two commands that download, as blocking calls around coroutines of the VM library. Each
 * command checks its arguments first, then hands a starter to await, which turns an event loop
 * until the work ends and gives back its value or throws. Stage reports go to the progress line by
 * way of progressText, and the result is printed only after success.
 */
#include "MachineCreation.h"

#include "MachineLifecycle.h"
#include "MachineRecords.h"
#include "Output.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/library/images/BaseImageCache.h"
#include "machines/library/images/CloudImage.h"
#include "shared/core/ErrorText.h"

#include <QEventLoop>
#include <QFileInfo>
#include <functional>
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>

namespace tovra::cli::MachineCreation {

using machines::CloudImage;
using machines::VMConfig;

namespace {

// An absent option gives the fallback as it stands, without the range test. Both bounds are
// themselves allowed, and ok must be tested because toInt gives 0 for text such as 2x.
int positiveNumber(const Invocation& invocation, const QString& option, int fallback, int minimum, int maximum) {
    if (!invocation.isSet(option)) return fallback;
    bool ok = false;
    const int value = invocation.value(option).toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        throw UsageError(QStringLiteral("--") + option + QStringLiteral(" takes a whole number from ") + QString::number(minimum) +
                         QStringLiteral(" to ") + QString::number(maximum));
    return value;
}

// A bar for a terminal: the stage's text and, when the stage knows it, how far it is.
QString progressText(const QString& status, std::optional<double> fraction) {
    if (!fraction || !Output::stderrIsTerminal()) return status;
    const int width = 20;
    // The clamp keeps both string lengths from going negative when a stage reports past its end.
    // With 0.37, lround(7.4) gives 7 marks and 13 blanks, followed by 37%.
    const int filled = int(std::lround(std::clamp(*fraction, 0.0, 1.0) * width));
    return QStringLiteral("[") + QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char(' ')) +
           QStringLiteral("] ") + QString::number(int(std::lround(*fraction * 100))).rightJustified(3) + QStringLiteral("%  ") + status;
}

} // namespace

// Runs `task` on an event loop of its own until it ends; its failure becomes a CommandFailure in
// the words the user reads.
template<typename T>
T await(const std::function<QCoro::Task<T>()>& start) {
    std::optional<T> result;
    std::exception_ptr error;
    QEventLoop loop;
    bool finished = false;
    // The coroutine reaches its captures through this lambda object, so it has a name and lives
    // until await returns; a temporary one would leave them dangling after the first suspension.
    auto run = [&]() -> QCoro::Task<> {
        try {
            result = co_await start();
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto task = run();
    // Work that never suspends has finished before this line. Its quit then had no running loop to
    // stop, and exec would wait forever, hence the flag.
    if (!finished) loop.exec();
    Output::endProgress();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            throw CommandFailure{userText(failure)};
        }
    }
    return std::move(*result);
}

int pull(const Invocation& invocation) {
    const QString imageID = invocation.arguments.first();
    const std::optional<CloudImage> image = CloudImage::image(imageID);
    if (!image) throw CommandFailure{QStringLiteral("no image ") + imageID + QStringLiteral(" in the catalogue (tovra vm images lists them)")};
    const QString path = await<QString>([&] {
        return machines::VMLibrary::baseImage(*image, [](const QString& status, std::optional<double> fraction) {
            Output::progress(progressText(status, fraction));
        });
    });
    // Reached only once baseImage has given a path, so cached is always true here; the size is
    // read from the file itself.
    if (invocation.json())
        Output::json({{QStringLiteral("id"), image->id},
                      {QStringLiteral("name"), image->name},
                      {QStringLiteral("cached"), true},
                      {QStringLiteral("bytesOnDisk"), QFileInfo(path).size()}});
    else
        Output::line(image->id);
    return 0;
}

int create(const Invocation& invocation) {
    const QString name = invocation.arguments.first();
    if (!invocation.isSet(QStringLiteral("image")))
        throw UsageError(QStringLiteral("--image ID is required; tovra vm images lists the ids"));
    const QString imageID = invocation.value(QStringLiteral("image"));
    // The lookup only turns away an unknown id before any work starts; the library is given the
    // id, not the entry found.
    if (!CloudImage::image(imageID)) throw CommandFailure{QStringLiteral("no image ") + imageID + QStringLiteral(" in the catalogue (tovra vm images lists them)")};
    // hardware_concurrency may return 0 when the count is unknown; max then keeps the range at 1
    // to 1.
    const int cpus = positiveNumber(invocation, QStringLiteral("cpus"), 2, 1, std::max(1, int(std::thread::hardware_concurrency())));
    const int memory = positiveNumber(invocation, QStringLiteral("memory"), 2048, 256, 1024 * 1024);
    const int disk = positiveNumber(invocation, QStringLiteral("disk"), 20, 1, 64 * 1024);

    const VMConfig made = await<VMConfig>([&] {
        return machines::VMLibrary::create(name, cpus, memory, disk, imageID,
                                           [](const QString& status, std::optional<double> fraction) {
                                               Output::progress(progressText(status, fraction));
                                           });
    });
    MachineLifecycle::report(invocation, made, QStringLiteral("stopped"));
    return 0;
}

} // namespace tovra::cli::MachineCreation
