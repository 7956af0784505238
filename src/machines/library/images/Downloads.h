#pragma once

#include "machines/library/base/Cancellation.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

// Network requests of the VM library. They follow redirects (never from HTTPS to plain HTTP) and
// make up to three attempts: an attempt that fails with a transport error
// (NetworkError::isTransport) is followed by a pause of 2, 4 and then 6 seconds, after which the
// last such error is thrown; any other failure is thrown at once. They suspend the calling
// coroutine, whose thread must run an event loop.
namespace tovra::machines {
class DownloadPart;
}

namespace tovra::machines::VMLibrary {

// How a retry waits out its pause: by default a precise timer on the calling thread. Tests put in
// their own to see which pauses were asked for without spending them. Set it only while no
// request runs; returns the one it replaces.
using RetryPause = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
RetryPause setRetryPause(RetryPause pause);

// The most a catalogue answer (a release list, a folder listing, a sums file) may hold. The real
// ones are a few hundred kilobytes at most; a server sending more is not the catalogue.
inline constexpr qint64 maxCatalogueAnswer = 8 << 20;

// GET `url`; the body as it comes, whatever the status. Throws VMError when the answer is larger
// than maxCatalogueAnswer.
QCoro::Task<QByteArray> fetch(QUrl url);

// GET `url` from the server itself, past any cache, following redirects only within its host;
// throws VMError "Couldn't get <what>: HTTP <code>" for any final status but 200, and the
// bound of fetch().
QCoro::Task<QByteArray> fetchFresh(QUrl url, QString what);

// GET `url` onto the end of `part`, which the caller has opened: a part that already holds bytes
// asks for the rest (Range with If-Range), and the server's answer decides whether they are
// appended, the part starts over, or it was complete already. Retries carry on from the part's
// size. Returns once the part holds the whole file; a final status other than 200/206 throws
// VMError "Download failed: HTTP <code>" at once. `progress` gets fractions of the whole file
// (none without a length).
QCoro::Task<> download(QUrl url, DownloadPart& part, std::function<void(double)> progress);
// The same, ended at once with VMError(Cancellation::message()) when `cancellation` is set, whether
// the transfer runs or a retry waits.
QCoro::Task<> download(QUrl url, DownloadPart& part, std::function<void(double)> progress,
                       std::shared_ptr<Cancellation> cancellation);

} // namespace tovra::machines::VMLibrary
