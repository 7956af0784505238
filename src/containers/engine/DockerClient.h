#pragma once

#include "DockerError.h"
#include "DockerStream.h"
#include "EngineEndpoint.h"
#include "JsonDecoding.h"
#include "shared/core/OffThread.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QThreadPool;

namespace tovra::engine {

// A handle on one engine: only the path of its Unix socket. Every exchange opens its own connection,
// so one client serves any number of concurrent requests from any thread. Kept in a std::shared_ptr.
class DockerClient {
public:
    struct Response {
        int status = 0;  // 0 when the status line could not be read
        QByteArray body; // empty for a 2xx streamed exchange: the pieces went to the callback

        bool operator==(const Response&) const = default;
        bool isSuccess() const { return status >= 200 && status <= 299; }
        // The engine's JSON "message" when the body has one, else "Docker returned HTTP <status>".
        QString errorMessage() const;
    };

    // Each complete line of a stream's body, without its line feed; empty lines are skipped.
    using LineHandler = std::function<void(const QByteArray& line)>;
    // Called exactly once when a stream ends: the response (none when the exchange failed) and the
    // error (none on success and whenever the stream was cancelled).
    using EndHandler =
        std::function<void(std::optional<Response> response, std::optional<DockerError> error)>;

    // How connections are used. `closeEach`: one connection per exchange ("Connection: close").
    // `keepAlive`: GET exchanges go over kept-alive connections that are used again, for a socket
    // whose every new connection is expensive (the local end of an SSH tunnel opens a new SSH channel
    // per connection); other exchanges and streams still get their own connection.
    enum class Reuse { closeEach, keepAlive };

    // What an engine may send, as a remote engine is as trusted as the machine it runs on: past any
    // of these the exchange fails with a message that names the bound.
    static constexpr qsizetype maxHeadBytes = 64 * 1024;     // status line and headers
    static constexpr qint64 maxBodyBytes = 64 * 1024 * 1024; // a whole answer that is not a stream
    static constexpr qsizetype maxLineBytes = 1024 * 1024;   // one line of a stream

    // Normally made by discover(); tests and benchmarks bind a client to a path of their own.
    explicit DockerClient(QString socketPath, Reuse reuse = Reuse::closeEach)
        : m_socketPath(std::move(socketPath)), m_reuse(reuse) {}

    const QString& socketPath() const { return m_socketPath; }
    Reuse reuse() const { return m_reuse; }

    // --- discovery: stateless, no network, a few stat() calls and at most two small file reads ---

    // The first candidate that is a socket (symbolic links followed), or none.
    static std::shared_ptr<DockerClient> discover();
    // Where engines keep their socket, in search order: DOCKER_HOST (unix:// only), the Docker CLI's
    // current context, the well-known desktop and daemon locations, then the Linux ones.
    static QStringList candidates();
    // The socket of the Docker CLI's current context when that is a unix:// endpoint.
    static std::optional<QString> contextSocket();
    // The engine to connect to. DOCKER_HOST and the CLI's current context may name a unix:// socket
    // or an ssh://[user@]host[:port] engine; an ssh:// one is taken as named, without any network
    // check (the tunnel's start tells whether it answers), and a malformed one adds nothing. After
    // those two, the first socket among candidates().
    static std::optional<EngineEndpoint> discoverEndpoint();
    // The "Host" of the CLI's current context's docker endpoint, whatever its scheme.
    static std::optional<QString> contextHost();
    // The "docker" program for terminal command lines: the first executable of cliCandidates(), else
    // the bare name for the terminal's search path to resolve.
    static QString cliPath();
    static QStringList cliCandidates();

    // --- exchanges ---

    // One exchange on a background worker; the awaiting coroutine resumes on its own thread.
    // `timeout` in seconds, whole seconds only (below 1 means none); it bounds each read, not the
    // whole exchange. Throws DockerError. Many may run at once: none waits for another.
    QCoro::Task<Response> request(QString method, QString path, std::optional<QByteArray> body,
                                  double timeout) const;

    // GET with a 30-second timeout; a status outside 200…299 throws DockerError(errorMessage()),
    // a body that does not decode throws DecodingError. T: see JsonDecoder. The body is decoded on the
    // worker too, so a long list never holds up the awaiting (user-interface) thread.
    template<class T> QCoro::Task<T> get(QString path) const {
        return offThread(
            [socketPath = m_socketPath, path = std::move(path), reuse = m_reuse] {
                const Response response = perform(socketPath, QStringLiteral("GET"), path, std::nullopt, 30.0,
                                                  nullptr, {}, nullptr, reuse);
                if (!response.isSuccess()) throw DockerError(response.errorMessage());
                return JsonDecoder<T>::decode(response.body);
            },
            requestPool());
    }

    // What getIfChanged() found: the decoded body, or none when the body's digest is the one it was
    // given; and the digest of the body received, to give next time.
    template<class T> struct Fresh {
        std::optional<T> value;
        QByteArray digest;
    };

    // get() for a caller that already holds what an earlier answer decoded to: an answer with the
    // same bytes is not decoded again. A refresh of a long, quiet list then costs the transfer alone.
    template<class T> QCoro::Task<Fresh<T>> getIfChanged(QString path, QByteArray knownDigest) const {
        return offThread(
            [socketPath = m_socketPath, path = std::move(path), reuse = m_reuse,
             knownDigest = std::move(knownDigest)] {
                const Response response = perform(socketPath, QStringLiteral("GET"), path, std::nullopt, 30.0,
                                                  nullptr, {}, nullptr, reuse);
                if (!response.isSuccess()) throw DockerError(response.errorMessage());
                Fresh<T> fresh;
                fresh.digest = bodyDigest(response.body);
                if (fresh.digest != knownDigest) fresh.value = JsonDecoder<T>::decode(response.body);
                return fresh;
            },
            requestPool());
    }
    // Stands for a body's bytes in getIfChanged(): equal digests mean equal bodies.
    static QByteArray bodyDigest(const QByteArray& body);

    // The engine's API version ("1.41") from the head of a "/_ping" answer (3-second timeout); "/version"
    // would do too, but Podman runs its runtime's programs for it (seconds on a busy machine). Throws
    // DockerError.
    QCoro::Task<QString> apiVersion() const;

    // Starts a streamed request (no timeout) on a worker of its own and returns its handle at once.
    // With a receiver, onLine and onEnd run on the receiver's thread, in order, and only while the
    // receiver lives; its destruction cancels the stream. Without one they run on the worker.
    std::shared_ptr<DockerStream> stream(QString method, QString path, QObject* receiver, LineHandler onLine,
                                         EndHandler onEnd) const;

    // The blocking exchange behind request() and stream(). Not for the user-interface thread.
    // With `onPiece` and a 2xx status the decoded body goes to it piece by piece (return false to stop
    // reading) instead of into Response::body. With `headers`, the response's headers (names
    // lower-cased) land there. With `reuse` keepAlive, a GET without stream or onPiece runs over an
    // idle connection to the same socket when there is one (a fresh one when the engine had closed
    // it), and a connection whose answer was read to its end is kept for the next. Throws DockerError.
    static Response perform(const QString& socketPath, const QString& method, const QString& path,
                            const std::optional<QByteArray>& body, std::optional<double> timeout,
                            DockerStream* stream = nullptr,
                            const std::function<bool(const QByteArray&)>& onPiece = {},
                            QHash<QString, QString>* headers = nullptr, Reuse reuse = Reuse::closeEach);

private:
    // The pool of request workers: room for every exchange the window starts at once.
    static QThreadPool* requestPool();
    // One exchange on connection `fd` (`reused`: it served an earlier one), which it closes, or with
    // `keepAlive` keeps idle for the next GET when the answer was read to its end.
    static Response exchange(const QString& socketPath, int fd, bool reused, const QString& method,
                             const QString& path, const std::optional<QByteArray>& body,
                             std::optional<double> timeout, DockerStream* stream,
                             const std::function<bool(const QByteArray&)>& onPiece,
                             QHash<QString, QString>* headers, bool keepAlive);

    QString m_socketPath;
    Reuse m_reuse = Reuse::closeEach;
};

} // namespace tovra::engine
