#pragma once

#include "CloudImage.h"
#include "machines/library/base/Cancellation.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra::machines::VMLibrary {

// Progress of the creation pipeline: a status text and a fraction from 0 to 1, or none while the
// step's length is unknown. Called from any thread; the receiver moves it to its own.
using Progress = std::function<void(const QString& status, std::optional<double> fraction)>;

// "images" in the VMs folder, and an entry's raw base image in it: <id>.raw, with <id>.digest
// beside it once the download it came from was verified.
QString imagesDirectory();
QString cachePath(const CloudImage& image);
QString digestPath(const CloudImage& image);

// The raw base image of `image`, at once and without a report when the cache holds it with its
// digest. Otherwise downloaded (carrying on from a part an earlier attempt left), checked against
// the digest its distribution publishes before anything reads it, unpacked or converted, synced
// and moved into the cache (the cache file appears complete or not at all), then its digest
// written beside it. A transport failure leaves the part for the next attempt; every other
// failure leaves nothing. Throws VMError, NetworkError, std::system_error. The calling thread
// must run an event loop; hashing, tar and the converter run on the thread pool.
QCoro::Task<QString> baseImage(CloudImage image, Progress progress);
// The same, ended with VMError(Cancellation::message()) soon after `cancellation` is set: the
// transfer aborted, the unpacker killed, the converter stopped, the scratch folder removed; the
// download's part stays, for the next preparation to resume.
QCoro::Task<QString> baseImage(CloudImage image, Progress progress, std::shared_ptr<Cancellation> cancellation);

// Removes parts (and their records) untouched for longer than `age`, except any a preparation
// holds now, and records older than that whose part is gone. Returns the removed paths.
QStringList removeStaleParts(std::chrono::hours age = std::chrono::hours(24 * 7));

} // namespace tovra::machines::VMLibrary
