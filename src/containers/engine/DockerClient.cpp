#include "DockerClient.h"

#include "Dechunker.h"
#include "ResponseHead.h"
#include "shared/core/ErrorText.h"
#include "shared/core/OffThread.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype readBufferSize = 65536;
// The smallest sun_path among the platforms we build for (macOS: 104 bytes with the terminator),
// so a path that works here works there too.
constexpr qsizetype maxSocketPathBytes = 104;

// The workers behind request() and stream(). Exchanges block in reads, so the request pool has room
// for every exchange the window starts at once (one statistics request per running container); idle
// threads expire. Streams hold a worker for their whole life and get a pool of their own, so they can
// never starve requests.
class Workers {
public:
    static Workers& shared() {
        static Workers workers;
        return workers;
    }

    QThreadPool* requests() { return m_requests; }
    QThreadPool* streams() { return m_streams; }

    void track(const std::shared_ptr<DockerStream>& stream) {
        std::lock_guard guard(m_lock);
        std::erase_if(m_live, [](const std::weak_ptr<DockerStream>& s) { return s.expired(); });
        m_live.push_back(stream);
    }

    // At process exit: end every stream, give the workers a moment, and never hang the exit on a
    // request still waiting out its timeout (such a pool is left to the exiting process).
    ~Workers() {
        {
            std::lock_guard guard(m_lock);
            for (const auto& weak : m_live)
                if (const auto stream = weak.lock()) stream->cancel();
        }
        if (m_streams->waitForDone(2000)) delete m_streams;
        if (m_requests->waitForDone(2000)) delete m_requests;
    }

private:
    Workers() {
        m_requests->setMaxThreadCount(128);
        m_requests->setExpiryTimeout(10000);
        m_streams->setMaxThreadCount(64);
        m_streams->setExpiryTimeout(10000);
        // Streams wait on the engine nearly all the time; what they do is background work.
        m_streams->setThreadPriority(QThread::LowPriority);
    }

    QThreadPool* m_requests = new QThreadPool;
    QThreadPool* m_streams = new QThreadPool;
    std::mutex m_lock;
    std::vector<std::weak_ptr<DockerStream>> m_live;
};

// Owns one exchange's socket: forgets it in the stream (under the stream's lock) before closing it,
// on every path out of perform().
class Connection {
public:
    Connection(int fd, DockerStream* stream) : m_fd(fd), m_stream(stream) {}
    ~Connection() {
        if (m_stream) m_stream->detach();
        ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
    DockerStream* m_stream;
};

int connectTo(const QString& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw DockerError(u"socket() failed"_s);
    // Linux has no SO_NOSIGPIPE: every send() passes MSG_NOSIGNAL instead.
    const QByteArray path = socketPath.toUtf8();
    if (path.size() + 1 > maxSocketPathBytes) {
        ::close(fd);
        throw DockerError(u"Socket path too long"_s);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        throw DockerError(u"Can't connect to Docker at "_s + socketPath);
    }
    return fd;
}

void writeAll(int fd, const QByteArray& bytes) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written =
            ::send(fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written < 1) throw DockerError(u"Writing to Docker failed"_s);
        offset += written;
    }
}

// One read; none at end of stream (or on a reset connection). An expired receive timeout throws.
std::optional<QByteArray> readSome(int fd, QByteArray& scratch) {
    for (;;) {
        const ssize_t count = ::recv(fd, scratch.data(), size_t(scratch.size()), 0);
        if (count > 0) return QByteArray(scratch.constData(), count);
        if (count == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw DockerError(u"Docker didn't answer in time"_s);
        return std::nullopt;
    }
}

QByteArray requestHead(const QString& method, const QString& path, const std::optional<QByteArray>& body) {
    QString head = method + u' ' + path +
                   u" HTTP/1.1\r\nHost: docker\r\nUser-Agent: TovraContainers\r\nConnection: close\r\n"_s;
    if (body)
        head += u"Content-Type: application/json\r\nContent-Length: "_s + QString::number(body->size()) +
                u"\r\n"_s;
    else if (method == u"POST"_s)
        head += u"Content-Length: 0\r\n"_s;
    head += u"\r\n"_s;
    return head.toUtf8();
}

void setReceiveTimeout(int fd, double seconds) {
    // Whole seconds only; below one second that is zero, which the socket takes as "no timeout".
    if (!(seconds >= 1)) return;
    timeval limit{};
    limit.tv_sec = time_t(std::min(seconds, 1e9));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

} // namespace

QThreadPool* DockerClient::requestPool() {
    return Workers::shared().requests();
}

QString DockerClient::Response::errorMessage() const {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        const QJsonValue message = document.object().value("message"_L1);
        if (message.isString()) return message.toString();
    }
    return u"Docker returned HTTP "_s + QString::number(status);
}

DockerClient::Response DockerClient::perform(const QString& socketPath, const QString& method,
                                             const QString& path, const std::optional<QByteArray>& body,
                                             std::optional<double> timeout, DockerStream* stream,
                                             const std::function<bool(const QByteArray&)>& onPiece,
                                             QHash<QString, QString>* headers) {
    const int fd = connectTo(socketPath);
    if (stream && stream->attach(fd)) {
        ::close(fd);
        throw DockerError(u"cancelled"_s);
    }
    const Connection connection(fd, stream);
    if (timeout) setReceiveTimeout(fd, *timeout);

    QByteArray request = requestHead(method, path, body);
    if (body) request += *body;
    writeAll(fd, request);

    QByteArray scratch(readBufferSize, Qt::Uninitialized);
    QByteArray buffer;
    qsizetype marker = -1;
    while (marker < 0) {
        const auto more = readSome(fd, scratch);
        if (!more) throw DockerError(u"Docker closed the connection"_s);
        // Only the seam between old and new bytes can hold a marker not seen before.
        const qsizetype from = std::max<qsizetype>(0, buffer.size() - 3);
        buffer += *more;
        marker = buffer.indexOf("\r\n\r\n", from);
    }
    const ResponseHead head = ResponseHead::parse(buffer.first(marker));
    const bool chunked = head.isChunked();
    const std::optional<qint64> contentLength = head.contentLength();
    const bool streaming = onPiece && head.status >= 200 && head.status <= 299;

    Response response;
    response.status = head.status;
    if (headers) *headers = head.headers;
    Dechunker dechunker;
    qint64 received = 0;
    // Returns whether to read again.
    const auto take = [&](const QByteArray& batch) {
        received += batch.size();
        const QByteArray piece = chunked ? dechunker.feed(batch) : batch;
        if (!piece.isEmpty()) {
            if (streaming) {
                if (!onPiece(piece)) return false;
            } else {
                response.body += piece;
            }
        }
        if (contentLength == 0) return false;
        if (chunked) return !dechunker.isFinished();
        if (contentLength) return received < *contentLength;
        return true;
    };
    bool again = take(buffer.sliced(marker + 4));
    while (again) {
        const auto more = readSome(fd, scratch);
        if (!more) break; // the engine closes after the response ("Connection: close")
        again = take(*more);
    }
    return response;
}

QCoro::Task<DockerClient::Response>
DockerClient::request(QString method, QString path, std::optional<QByteArray> body, double timeout) const {
    // The work owns copies, so the client may be gone by the time the exchange ends.
    return offThread([socketPath = m_socketPath, method = std::move(method), path = std::move(path),
                      body = std::move(body),
                      timeout] { return perform(socketPath, method, path, body, timeout); },
                     requestPool());
}

QCoro::Task<QString> DockerClient::apiVersion() const {
    return offThread(
        [socketPath = m_socketPath] {
            QHash<QString, QString> headers;
            const auto response =
                perform(socketPath, u"GET"_s, u"/_ping"_s, std::nullopt, 3, nullptr, {}, &headers);
            if (!response.isSuccess()) throw DockerError(response.errorMessage());
            return headers.value(u"api-version"_s);
        },
        requestPool());
}

std::shared_ptr<DockerStream> DockerClient::stream(QString method, QString path, QObject* receiver,
                                                   LineHandler onLine, EndHandler onEnd) const {
    auto handle = std::make_shared<DockerStream>();
    Workers::shared().track(handle);

    // Deliveries are posted to a relay object in the receiver's thread and checked against the receiver
    // there, where it lives; the worker never touches the receiver itself.
    QPointer<QObject> guard(receiver);
    QObject* relay = nullptr;
    if (receiver) {
        relay = new QObject;
        relay->moveToThread(receiver->thread());
        // A receiver that goes away ends its stream, so its worker is not kept reading for nobody.
        QObject::connect(receiver, &QObject::destroyed, relay, [weak = std::weak_ptr<DockerStream>(handle)] {
            if (const auto stream = weak.lock()) stream->cancel();
        });
    }

    Workers::shared().streams()->start([socketPath = m_socketPath, method = std::move(method),
                                        path = std::move(path), handle, guard, relay,
                                        onLine = std::move(onLine), onEnd = std::move(onEnd)] {
        const auto deliverLine = [&](const QByteArray& line) {
            if (!relay) {
                onLine(line);
                return;
            }
            QMetaObject::invokeMethod(
                relay,
                [guard, onLine, line] {
                    if (guard) onLine(line);
                },
                Qt::QueuedConnection);
        };
        const auto deliverEnd = [&](std::optional<Response> response, std::optional<DockerError> error) {
            if (!relay) {
                onEnd(std::move(response), std::move(error));
                return;
            }
            QMetaObject::invokeMethod(
                relay,
                [guard, onEnd, response = std::move(response), error = std::move(error), relay] {
                    if (guard) onEnd(response, error);
                    relay->deleteLater();
                },
                Qt::QueuedConnection);
        };

        QByteArray lines;
        std::optional<Response> response;
        std::optional<DockerError> error;
        try {
            response =
                perform(socketPath, method, path, std::nullopt, std::nullopt, handle.get(),
                        [&](const QByteArray& piece) {
                            lines += piece;
                            qsizetype start = 0;
                            for (qsizetype end; (end = lines.indexOf('\n', start)) >= 0; start = end + 1)
                                if (end > start) deliverLine(lines.sliced(start, end - start));
                            lines.remove(0, start);
                            return !handle->isCancelled();
                        });
            if (!lines.isEmpty()) deliverLine(lines);
        } catch (const DockerError& failure) {
            if (!handle->isCancelled()) error = failure;
        } catch (const std::exception& failure) {
            // A failing line callback must still end the stream exactly once.
            if (!handle->isCancelled()) error = DockerError(userText(failure));
        }
        deliverEnd(std::move(response), std::move(error));
    });
    return handle;
}

} // namespace tovra::engine
