#pragma once

#include "Cancellation.h"
#include "CloudImage.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra::machines::VMLibrary {

// Progress of the creation pipeline: a status text and a fraction from 0 to 1, or none while the
// step's length is unknown. Called from any thread; the receiver moves it to its own.
using Progress = std::function<void(const QString& status, std::optional<double> fraction)>;

// "images" in the VMs folder, and an entry's raw base image in it: <id>.raw.
QString imagesDirectory();
QString cachePath(const CloudImage& image);

// The raw base image of `image`, downloaded, unpacked or converted and moved into the cache the
// first time (the cache file appears complete or not at all), at once and without a report when
// it is already there. The download and scratch files are removed on every path. Throws VMError,
// NetworkError, std::system_error. The calling thread must run an event loop; tar and the
// converter run on the thread pool.
QCoro::Task<QString> baseImage(CloudImage image, Progress progress);
// The same, ended with VMError(Cancellation::message()) soon after `cancellation` is set: the
// transfer aborted, the unpacker killed, the converter stopped, the scratch folder removed.
QCoro::Task<QString> baseImage(CloudImage image, Progress progress, std::shared_ptr<Cancellation> cancellation);

} // namespace tovra::machines::VMLibrary
