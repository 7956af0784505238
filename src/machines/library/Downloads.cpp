#include "Downloads.h"

#include "Downloader.h"
#include "NetworkError.h"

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

QCoro::Task<QByteArray> fetchOnce(QUrl url) {
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(requestFor(url)));
    auto finished = qCoro(reply.get(), &QNetworkReply::finished);
    co_await std::move(finished);
    const NetworkError error(reply->error(), reply->errorString());
    // Anything the server answered counts, whatever its status; only a transfer that failed does not.
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (error.code() == QNetworkReply::OperationCanceledError)
        throw NetworkError(QNetworkReply::TimeoutError, reply->errorString());
    if (error.code() != QNetworkReply::NoError && (error.isTransport() || !answered)) throw error;
    co_return reply->readAll();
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

QCoro::Task<QString> downloadOnce(QUrl url, QString folder, std::function<void(double)> progress,
                                  std::shared_ptr<Cancellation> cancellation) {
    QNetworkAccessManager manager;
    Downloader downloader(folder, std::move(progress));
    std::unique_ptr<QNetworkReply> reply(manager.get(requestFor(url)));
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
    co_return downloader.take();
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
    auto attempt = [url] { return fetchOnce(url); };
    QCoro::Task<QByteArray> task = withRetries<QByteArray>(std::move(attempt));
    co_return co_await std::move(task);
}

RetryPause setRetryPause(RetryPause pause) {
    return std::exchange(currentPause(), pause ? std::move(pause) : RetryPause(timerPause));
}

QCoro::Task<QString> download(QUrl url, QString folder, std::function<void(double)> progress) {
    return download(std::move(url), std::move(folder), std::move(progress), nullptr);
}

QCoro::Task<QString> download(QUrl url, QString folder, std::function<void(double)> progress,
                              std::shared_ptr<Cancellation> cancellation) {
    auto attempt = [url, folder, progress, cancellation] { return downloadOnce(url, folder, progress, cancellation); };
    QCoro::Task<QString> task = withRetries<QString>(std::move(attempt), cancellation);
    co_return co_await std::move(task);
}

} // namespace tovra::machines::VMLibrary
