#include "DockerClient.h"

#include "Dechunker.h"
#include "ResponseHead.h"
#include "shared/core/ErrorText.h"
#include "shared/core/OffThread.h"

#include <QCryptographicHash>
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
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype readBufferSize = 65536;
// Room taken ahead of a stated length before its bytes arrive; beyond it the body grows by doubling
// towards the stated length, so a length that is claimed but never sent costs nothing.
constexpr qsizetype reservedAhead = 1024 * 1024;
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
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return m_fd; }
    // Hands the socket on (to the idle connections) instead of closing it.
    int release() { return std::exchange(m_fd, -1); }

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

// Kept-alive connections waiting for their next GET, per socket path. A connection idle for longer
// than `idleSeconds` is closed rather than used: the engine may have given up on it, and a tunnel
// whose socket is gone leaves its connections here until then.
class IdleConnections {
public:
    static constexpr qint64 idleSeconds = 20;
    static constexpr int perSocket = 8;

    static IdleConnections& shared() {
        static IdleConnections idle;
        return idle;
    }

    // An idle connection to `socketPath` that the engine has not closed, or -1.
    int take(const QString& socketPath) {
        std::vector<int> stale;
        int found = -1;
        {
            std::lock_guard guard(m_lock);
            expire(stale);
            for (auto it = m_idle.end(); it != m_idle.begin();) {
                --it;
                if (it->socketPath != socketPath) continue;
                const int fd = it->fd;
                m_idle.erase(it);
                if (isQuiet(fd)) {
                    found = fd;
                    break;
                }
                stale.push_back(fd);
            }
        }
        for (const int fd : stale)
            ::close(fd);
        return found;
    }

    void put(const QString& socketPath, int fd) {
        std::vector<int> stale;
        {
            std::lock_guard guard(m_lock);
            expire(stale);
            const auto count = std::count_if(m_idle.begin(), m_idle.end(),
                                             [&](const Idle& idle) { return idle.socketPath == socketPath; });
            if (count < perSocket)
                m_idle.push_back({socketPath, fd, now()});
            else
                stale.push_back(fd);
        }
        for (const int fd : stale)
            ::close(fd);
    }

private:
    struct Idle {
        QString socketPath;
        int fd;
        qint64 since;
    };

    static qint64 now() {
        timespec time{};
        ::clock_gettime(CLOCK_MONOTONIC, &time);
        return time.tv_sec;
    }

    // Nothing to read and not hung up: an idle connection the engine closed reads as end of file.
    static bool isQuiet(int fd) {
        pollfd check{fd, POLLIN, 0};
        return ::poll(&check, 1, 0) == 0;
    }

    void expire(std::vector<int>& stale) {
        const qint64 limit = now() - idleSeconds;
        std::erase_if(m_idle, [&](const Idle& idle) {
            if (idle.since >= limit) return false;
            stale.push_back(idle.fd);
            return true;
        });
    }

    std::mutex m_lock;
    std::vector<Idle> m_idle;
};

// Thrown when a used-again connection ended before any answer: the engine had closed it meanwhile,
// and the request goes again on a fresh connection.
struct ClosedBeforeAnswer {};

QByteArray requestHead(const QString& method, const QString& path, const std::optional<QByteArray>& body,
                       bool keepAlive) {
    QString head = method + u' ' + path + u" HTTP/1.1\r\nHost: docker\r\nUser-Agent: TovraContainers\r\n"_s;
    if (!keepAlive) head += u"Connection: close\r\n"_s;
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
    timeval limit{};
    if (seconds >= 1) limit.tv_sec = time_t(std::min(seconds, 1e9));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

} // namespace

QThreadPool* DockerClient::requestPool() {
    return Workers::shared().requests();
}

QByteArray DockerClient::bodyDigest(const QByteArray& body) {
    return QCryptographicHash::hash(body, QCryptographicHash::Blake2b_256);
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
                                             QHash<QString, QString>* headers, Reuse reuse) {
    const bool keepAlive = reuse == Reuse::keepAlive && method == u"GET"_s && !stream && !onPiece;
    if (keepAlive) {
        // Only a GET goes again after the engine closed an idle connection: it changes nothing.
        if (const int idle = IdleConnections::shared().take(socketPath); idle >= 0) {
            try {
                return exchange(socketPath, idle, true, method, path, body, timeout, nullptr, onPiece,
                                headers, true);
            } catch (const ClosedBeforeAnswer&) {
            }
        }
    }
    const int fd = connectTo(socketPath);
    if (stream && stream->attach(fd)) {
        ::close(fd);
        throw DockerError(u"cancelled"_s);
    }
    try {
        return exchange(socketPath, fd, false, method, path, body, timeout, stream, onPiece, headers,
                        keepAlive);
    } catch (const ClosedBeforeAnswer&) {
        throw DockerError(u"Docker closed the connection"_s);
    }
}

DockerClient::Response DockerClient::exchange(const QString& socketPath, int fd, bool reused,
                                              const QString& method, const QString& path,
                                              const std::optional<QByteArray>& body,
                                              std::optional<double> timeout, DockerStream* stream,
                                              const std::function<bool(const QByteArray&)>& onPiece,
                                              QHash<QString, QString>* headers, bool keepAlive) {
    Connection connection(fd, stream);
    // A used-again connection keeps the last exchange's limit unless it is set anew.
    if (timeout)
        setReceiveTimeout(fd, *timeout);
    else if (reused)
        setReceiveTimeout(fd, 0);

    QByteArray request = requestHead(method, path, body, keepAlive);
    if (body) request += *body;
    try {
        writeAll(fd, request);
    } catch (const DockerError&) {
        if (reused) throw ClosedBeforeAnswer{};
        throw;
    }

    QByteArray scratch(readBufferSize, Qt::Uninitialized);
    QByteArray buffer;
    qsizetype marker = -1;
    while (marker < 0) {
        const auto more = readSome(fd, scratch);
        if (!more && buffer.isEmpty()) throw ClosedBeforeAnswer{};
        if (!more) throw DockerError(u"Docker closed the connection"_s);
        // Only the seam between old and new bytes can hold a marker not seen before.
        const qsizetype from = std::max<qsizetype>(0, buffer.size() - 3);
        buffer += *more;
        marker = buffer.indexOf("\r\n\r\n", from);
        // A head of any longer length can no longer end within the bound.
        if (marker > maxHeadBytes || (marker < 0 && buffer.size() > maxHeadBytes + 3))
            throw DockerError(u"Docker's answer has a head over 64 KiB"_s);
    }
    const ResponseHead head = ResponseHead::parse(buffer.first(marker));
    const bool chunked = head.isChunked();
    const std::optional<qint64> contentLength = head.contentLength();
    const bool streaming = onPiece && head.status >= 200 && head.status <= 299;

    Response response;
    response.status = head.status;
    if (!streaming && !chunked && contentLength && *contentLength > maxBodyBytes)
        throw DockerError(u"Docker's answer is over 64 MiB"_s);
    // A long answer with a stated length ends in one buffer of its size rather than one up to twice
    // as large; the room grows with the bytes that came, never far ahead of them.
    if (contentLength && !streaming)
        response.body.reserve(qsizetype(std::min<qint64>(*contentLength, reservedAhead)));
    if (headers) *headers = head.headers;
    Dechunker dechunker;
    qint64 received = 0;
    // Returns whether to read again.
    const auto take = [&](const QByteArray& batch) {
        received += batch.size();
        const QByteArray piece = chunked ? dechunker.feed(batch) : batch;
        if (dechunker.phase == Dechunker::Phase::sizeLineTooLong)
            throw DockerError(u"Docker's answer has a chunk-size line over 4 KiB"_s);
        if (!piece.isEmpty()) {
            if (streaming) {
                if (!onPiece(piece)) return false;
            } else {
                const qsizetype needed = response.body.size() + piece.size();
                if (needed > maxBodyBytes) throw DockerError(u"Docker's answer is over 64 MiB"_s);
                if (contentLength && !chunked && needed > response.body.capacity())
                    response.body.reserve(qsizetype(std::min<qint64>(*contentLength, 2 * qint64(needed))));
                response.body += piece;
            }
        }
        if (contentLength == 0) return false;
        if (chunked) return !dechunker.isFinished();
        if (contentLength) return received < *contentLength;
        return true;
    };
    // Without a length or chunks the body ends when the engine closes; 204 and 304 have none.
    const bool noBody = head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200);
    const bool delimited = chunked || contentLength.has_value();
    bool again = keepAlive && noBody ? false : take(buffer.sliced(marker + 4));
    bool ended = false;
    while (again) {
        const auto more = readSome(fd, scratch);
        if (!more) {
            ended = true;
            break; // the engine closes after the response ("Connection: close")
        }
        again = take(*more);
    }
    // Read to its very end and not closed by the engine: ready for the next GET.
    // The last chunk leaves the blank line that ends the body (no trailers) unread.
    const bool complete = noBody || (chunked ? dechunker.isFinished() && dechunker.buffer == "\r\n"
                                             : delimited && received == *contentLength);
    if (keepAlive && !ended && complete &&
        head.headers.value(u"connection"_s).compare(u"close"_s, Qt::CaseInsensitive) != 0)
        IdleConnections::shared().put(socketPath, connection.release());
    return response;
}

QCoro::Task<DockerClient::Response>
DockerClient::request(QString method, QString path, std::optional<QByteArray> body, double timeout) const {
    // The work owns copies, so the client may be gone by the time the exchange ends.
    return offThread(
        [socketPath = m_socketPath, method = std::move(method), path = std::move(path),
         body = std::move(body), timeout, reuse = m_reuse] {
            return perform(socketPath, method, path, body, timeout, nullptr, {}, nullptr, reuse);
        },
        requestPool());
}

QCoro::Task<QString> DockerClient::apiVersion() const {
    return offThread(
        [socketPath = m_socketPath, reuse = m_reuse] {
            QHash<QString, QString> headers;
            const auto response =
                perform(socketPath, u"GET"_s, u"/_ping"_s, std::nullopt, 3, nullptr, {}, &headers, reuse);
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
        const QString overlongLine = u"Docker sent a stream line over 1 MiB"_s;
        std::optional<Response> response;
        std::optional<DockerError> error;
        try {
            response =
                perform(socketPath, method, path, std::nullopt, std::nullopt, handle.get(),
                        [&](const QByteArray& piece) {
                            lines += piece;
                            qsizetype start = 0;
                            for (qsizetype end; (end = lines.indexOf('\n', start)) >= 0; start = end + 1) {
                                if (end - start > maxLineBytes) throw DockerError(overlongLine);
                                if (end > start) deliverLine(lines.sliced(start, end - start));
                            }
                            lines.remove(0, start);
                            if (lines.size() > maxLineBytes) throw DockerError(overlongLine);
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
