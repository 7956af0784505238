#include "Downloads.h"

#include "DownloadPart.h"
#include "Downloader.h"
#include "NetworkError.h"
#include "machines/library/base/VMError.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <utility>

namespace tovra::machines::VMLibrary {

namespace {

constexpr int attempts = 3;
// Without one a server that stops sending mid-transfer would hold the download for ever; like a
// browser's, it limits the silence between two pieces, not the whole transfer.
constexpr int idleTimeoutMs = 60'000;

QNetworkRequest requestFor(const QUrl& url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(idleTimeoutMs);
    return request;
}

QString tooLarge(const QUrl& url) {
    return QStringLiteral("The answer from %1 is larger than %2 MiB; it is not the image catalogue")
        .arg(url.host())
        .arg(VMLibrary::maxCatalogueAnswer >> 20);
}

// Outside the coroutine: g++ 12 mishandles lambda captures built inside one.
int abortOnCancel(Cancellation& cancellation, QNetworkReply* reply) {
    QPointer<QNetworkReply> target(reply);
    return cancellation.add([target] {
        if (!target) return;
        QMetaObject::invokeMethod(
            target,
            [target] {
                if (target && target->isRunning()) target->abort();
            },
            Qt::QueuedConnection);
    });
}

// The body of one answer, read as it arrives and refused past the bound. A size the server
// announces is not believed in advance: nothing is reserved beyond what has arrived.
// `what`, when given, names the file for the error any status but 200 brings.
QCoro::Task<QByteArray> fetchOnce(QNetworkRequest request, QString what) {
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QByteArray body;
    bool overflow = false;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        if (overflow) return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (body.size() + reply->bytesAvailable() > VMLibrary::maxCatalogueAnswer ||
            (length.isValid() && length.toLongLong() > VMLibrary::maxCatalogueAnswer)) {
            overflow = true;
            reply->abort();
            return;
        }
        body += reply->readAll();
    });
    auto finished = qCoro(reply.get(), &QNetworkReply::finished);
    co_await std::move(finished);
    if (overflow) throw VMError(tooLarge(request.url()));
    if (reply->bytesAvailable() > 0) {
        if (body.size() + reply->bytesAvailable() > VMLibrary::maxCatalogueAnswer)
            throw VMError(tooLarge(request.url()));
        body += reply->readAll();
    }
    const NetworkError error(reply->error(), reply->errorString());
    // Anything the server answered counts, whatever its status; only a transfer that failed does not.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error.code() == QNetworkReply::OperationCanceledError)
        throw NetworkError(QNetworkReply::TimeoutError, reply->errorString());
    if (error.code() != QNetworkReply::NoError && (error.isTransport() || !status.isValid())) throw error;
    if (!what.isEmpty() && status.toInt() != 200)
        throw VMError(QStringLiteral("Couldn't get %1: HTTP %2").arg(what).arg(status.toInt()));
    co_return body;
}

// Returns nothing of use: the retry rule wants a result.
QCoro::Task<int> downloadOnce(QUrl url, DownloadPart* part, std::function<void(double)> progress,
                              std::shared_ptr<Cancellation> cancellation) {
    QNetworkAccessManager manager;
    QNetworkRequest request = requestFor(url);
    // The bytes as the server stores them: they are what the published digest covers and what a
    // range counts.
    request.setRawHeader("Accept-Encoding", "identity");
    if (part->size() > 0 && part->validator().isEmpty()) part->startOver();
    if (part->size() > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(part->size()) + "-");
        // Only the same file may continue the part; a changed one comes whole (200).
        request.setRawHeader("If-Range", part->validator());
    }
    Downloader downloader(*part, std::move(progress));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    downloader.attach(reply.get());
    // The hook runs on the thread that cancels, which is this one (the main thread): the reply
    // ends through its own finished signal, and the hook goes before the reply does.
    const int hook = cancellation ? abortOnCancel(*cancellation, reply.get()) : -1;
    auto finished = qCoro(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished()) co_await std::move(finished);
    if (cancellation) {
        cancellation->remove(hook);
        cancellation->check();
    }
    downloader.finish();
    co_return 0;
}

QCoro::Task<> timerPause(std::chrono::milliseconds length) {
    // Precise: a coarse timer may end a 2 s pause 100 ms early.
    QTimer pause;
    pause.setTimerType(Qt::PreciseTimer);
    pause.setSingleShot(true);
    pause.start(length);
    co_await pause;
}

RetryPause& currentPause() {
    static RetryPause pause = timerPause;
    return pause;
}

// Runs `attempt` up to three times while it fails with transport errors, pausing 2, 4 and 6 s
// after the failures; the third failure's pause, too, comes before its error is thrown.
template<typename Result, typename Attempt>
QCoro::Task<Result> withRetries(Attempt attempt, std::shared_ptr<Cancellation> cancellation = {}) {
    std::exception_ptr last;
    for (int number = 0; number < attempts; ++number) {
        if (cancellation) cancellation->check();
        try {
            QCoro::Task<Result> task = attempt();
            co_return co_await std::move(task);
        } catch (const NetworkError& error) {
            if (!error.isTransport()) throw;
            last = std::current_exception();
        }
        QCoro::Task<> pausing = currentPause()(std::chrono::seconds(2 * (number + 1)));
        co_await std::move(pausing);
    }
    std::rethrow_exception(last);
}

} // namespace

// Every co_await below waits on a named task: g++ 12 destroys some temporaries of a co_await
// expression twice (GCC bug 99576).

QCoro::Task<QByteArray> fetch(QUrl url) {
    auto attempt = [url] { return fetchOnce(requestFor(url), QString()); };
    QCoro::Task<QByteArray> task = withRetries<QByteArray>(std::move(attempt));
    co_return co_await std::move(task);
}

RetryPause setRetryPause(RetryPause pause) {
    return std::exchange(currentPause(), pause ? std::move(pause) : RetryPause(timerPause));
}

QCoro::Task<QByteArray> fetchFresh(QUrl url, QString what) {
    QNetworkRequest request = requestFor(url);
    // Sums are only worth their freshness: never a cached copy, never another host's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("Cache-Control", "no-cache");
    auto attempt = [request, what] { return fetchOnce(request, what); };
    QCoro::Task<QByteArray> task = withRetries<QByteArray>(std::move(attempt));
    co_return co_await std::move(task);
}

QCoro::Task<> download(QUrl url, DownloadPart& part, std::function<void(double)> progress) {
    return download(std::move(url), part, std::move(progress), nullptr);
}

QCoro::Task<> download(QUrl url, DownloadPart& part, std::function<void(double)> progress,
                       std::shared_ptr<Cancellation> cancellation) {
    auto attempt = [url, part = &part, progress, cancellation] {
        return downloadOnce(url, part, progress, cancellation);
    };
    QCoro::Task<int> task = withRetries<int>(std::move(attempt), cancellation);
    co_await std::move(task);
}

} // namespace tovra::machines::VMLibrary
