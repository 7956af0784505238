#pragma once

#include "Cancellation.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

// Network requests of the VM library. Both follow redirects and make up to three attempts: an
// attempt that fails with a transport error (NetworkError::isTransport) is followed by a pause of
// 2, 4 and then 6 seconds, after which the last such error is thrown; any other failure is thrown
// at once. They suspend the calling coroutine, whose thread must run an event loop.
namespace tovra::machines::VMLibrary {

// How a retry waits out its pause: by default a precise timer on the calling thread. Tests put in
// their own to see which pauses were asked for without spending them. Set it only while no
// request runs; returns the one it replaces.
using RetryPause = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
RetryPause setRetryPause(RetryPause pause);

// GET `url`; the body as it comes, whatever the status.
QCoro::Task<QByteArray> fetch(QUrl url);

// GET `url` streamed into "tovra-dl-" + UUID in `folder` (on the disk the result is meant for, not
// the temporary folder, which may live in memory); returns that path, which the caller removes. A final
// status other than 200 throws VMError "Download failed: HTTP <code>" at once. `progress` gets fractions of
// the announced size (none without a size).
QCoro::Task<QString> download(QUrl url, QString folder, std::function<void(double)> progress);
// The same, ended at once with VMError(Cancellation::message()) when `cancellation` is set, whether
// the transfer runs or a retry waits.
QCoro::Task<QString> download(QUrl url, QString folder, std::function<void(double)> progress,
                              std::shared_ptr<Cancellation> cancellation);

} // namespace tovra::machines::VMLibrary
