/*
 * Reads one container's log on a worker thread and hands the lines to the owner's thread as queued
 * calls. The worker first asks whether the container has a terminal, then feeds the log's body
 * through a decoder set up from that answer. A line count shared by both threads holds the worker
 * back when the owner falls behind, and cancelling the shared stream ends that wait.
 */
#include "LogFollow.h"

#include "DockerError.h"
#include "UrlEscaping.h"
#include "shared/core/ErrorText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThread>
#include <deque>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

LogFollow::LogFollow(std::shared_ptr<DockerClient> client, Request request, QObject* parent)
    : QObject(parent), m_client(std::move(client)), m_request(std::move(request)) {}

LogFollow::~LogFollow() {
    // Cancelling comes first, or the wait below could last as long as the container runs. The wait
    // keeps this object alive while run() still uses it.
    cancel();
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

void LogFollow::start() {
    // m_thread stays set after the thread ends, so one object reads once and a second call does
    // nothing.
    if (m_thread || !m_client) return;
    m_thread = QThread::create([this] { run(); });
    m_thread->start(QThread::LowPriority);
}

void LogFollow::cancel() {
    m_stream->cancel();
}

void LogFollow::run() {
    // Only the worker's copies are touched here; results go to the owner's thread through a guard.
    const QPointer<LogFollow> self(this);
    const QString socketPath = m_client->socketPath();
    const Request request = m_request;
    const auto stream = m_stream;
    const auto inFlight = m_inFlight;
    const auto deliver = [self, stream, inFlight](QList<LogLine> lines) {
        if (lines.isEmpty()) return;
        const qsizetype count = lines.size();
        {
            // With 19,500 lines in flight a batch of 600 waits, since 20,100 is over the limit.
            // With none in flight a batch of any size passes; otherwise one larger than the limit
            // would wait until cancelled.
            std::unique_lock lock(inFlight->mutex);
            // Woken when the owner takes lines; looked at again now and then for a cancel.
            while (inFlight->lines > 0 && inFlight->lines + count > inFlightLimit && !stream->isCancelled())
                inFlight->taken.wait_for(lock, std::chrono::milliseconds(100));
            if (stream->isCancelled()) return;
            // Counted before posting, so the owner can't subtract a batch not yet added.
            inFlight->lines += count;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, inFlight, count, lines = std::move(lines)] {
                {
                    const std::lock_guard lock(inFlight->mutex);
                    inFlight->lines -= count;
                }
                inFlight->taken.notify_all();
                if (self) emit self->linesArrived(lines);
            },
            Qt::QueuedConnection);
    };
    std::optional<QString> error;
    try {
        const DockerClient::Response inspect = DockerClient::perform(
            socketPath, u"GET"_s, u"/containers/"_s + urlPathSegment(request.containerId) + u"/json"_s,
            std::nullopt, 30.0, stream.get());
        if (!inspect.isSuccess()) throw DockerError(inspect.errorMessage());
        // A missing key or unreadable JSON gives false here, which means framed output.
        const bool tty = QJsonDocument::fromJson(inspect.body)
                             .object()
                             .value("Config"_L1)
                             .toObject()
                             .value("Tty"_L1)
                             .toBool();
        LogDecoder decoder(tty, true);
        std::deque<LogLine> kept;
        const auto take = [&](QList<LogLine>& lines) {
            if (request.keepLast <= 0) {
                deliver(std::exchange(lines, {}));
                return;
            }
            for (LogLine& line : lines) {
                kept.push_back(std::move(line));
                if (kept.size() > std::size_t(request.keepLast)) kept.pop_front();
            }
            lines.clear();
        };
        const DockerClient::Response response = DockerClient::perform(
            socketPath, u"GET"_s,
            logsPath(request.containerId, request.follow, request.tail, request.untilNano), std::nullopt,
            request.follow ? std::nullopt : std::optional<double>(60.0), stream.get(),
            [&](const QByteArray& piece) {
                QList<LogLine> lines;
                decoder.feed(piece, lines);
                take(lines);
                return !stream->isCancelled();
            });
        if (!response.isSuccess()) throw DockerError(response.errorMessage());
        QList<LogLine> last;
        decoder.finish(last);
        take(last);
        // The only delivery when keepLast is set, so nothing is in flight and it never waits for
        // room.
        if (!kept.empty()) deliver(QList<LogLine>(kept.begin(), kept.end()));
    } catch (const DockerError& failure) {
        if (!stream->isCancelled()) error = failure.message();
    } catch (const std::exception& failure) {
        if (!stream->isCancelled()) error = userText(failure);
    }
    // Queued from the same thread as the batches, so it reaches the owner after them.
    QMetaObject::invokeMethod(
        self.data(),
        [self, error] {
            if (self) emit self->ended(error);
        },
        Qt::QueuedConnection);
}

} // namespace tovra::engine
