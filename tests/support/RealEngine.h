#pragma once

#include "AwaitTask.h"
#include "containers/engine/DockerClient.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra::test {

class EngineUseLock;

// A real engine (Podman or Docker) run by scripts/engine on a socket of its own: the one way tests
// and benchmarks start engines. Every path comes from the script, none is written here. Uses no
// test framework, so that benchmarks can share it.
class RealEngine {
public:
    enum class Outcome { running, unavailable, failed };
    struct Start {
        Outcome outcome = Outcome::failed;
        QString socketPath;
        QString message; // what the script said when the engine is not running
    };

    // `scripts/engine start <engine>`: idempotent, cheap when the engine already answers.
    static Start start(const QString& engine);
    // Where the engine's socket is (or will be), without starting it; empty when the script fails.
    static QString socketPath(const QString& engine);
    // SIGKILL to the engine, as a crash would; its socket file stays behind. Only for a caller that
    // holds the engine's use lock exclusively, so that no other case has it die under it; false
    // (without killing) otherwise.
    static bool kill(const QString& engine, const EngineUseLock& exclusive, QString* message = nullptr);
    // The busybox root file system tar that the engines import (`scripts/engine rootfs`); empty
    // when the script fails.
    static QString busyboxRootfs(QString* message = nullptr);
    // `scripts/registry start`: the local registry holding tovra-busybox:latest; its address.
    static std::optional<QString> startRegistry(QString* message = nullptr);

    // The image every container here runs: a static busybox imported by scripts/engine.
    static QString image() { return QStringLiteral("tovra-busybox:latest"); }

    // Runs a script of the checkout's scripts/ folder; returns its exit status (-1 when it could
    // not run or timed out) and its output, both streams merged.
    static int runScript(const QStringList& arguments, QString* output, int timeoutMs = 600000);
};

// Keeps an engine from being killed under a case that uses it: every case holds the engine's use
// lock shared, a case that kills the engine holds it exclusively. Processes that run at once (ctest
// -j, several binaries) then never see the engine die under them.
class EngineUseLock {
public:
    enum class Mode { shared, exclusive };
    EngineUseLock(const QString& socketPath, Mode mode);
    ~EngineUseLock();
    EngineUseLock(const EngineUseLock&) = delete;
    EngineUseLock& operator=(const EngineUseLock&) = delete;
    bool isHeld() const { return m_fd >= 0; }
    bool isExclusive() const { return isHeld() && m_mode == Mode::exclusive; }

private:
    int m_fd = -1;
    Mode m_mode;
};

// One case's use of a real engine: takes the engine's use lock (exclusively for a case that kills
// the engine), then starts the engine, and keeps the lock until it goes away. The lock comes
// first, so that a case killing the engine restarts it before anyone else may use it.
class EngineUse {
public:
    EngineUse(const QString& engine, EngineUseLock::Mode mode = EngineUseLock::Mode::shared);
    EngineUse(const EngineUse&) = delete;
    EngineUse& operator=(const EngineUse&) = delete;

    // Why the engine is not there: the lock could not be taken, or the start failed or cannot
    // happen on this machine (see start().outcome).
    const RealEngine::Start& start() const { return m_start; }
    bool isRunning() const { return m_start.outcome == RealEngine::Outcome::running; }
    const QString& socketPath() const { return m_start.socketPath; }
    // SIGKILL under this use's exclusive lock; false for a shared use.
    bool kill(QString* message = nullptr) const {
        return m_lock && RealEngine::kill(m_engine, *m_lock, message);
    }
    // Starts the engine again after kill().
    bool restart(QString* message = nullptr);

private:
    QString m_engine;
    std::unique_ptr<EngineUseLock> m_lock;
    RealEngine::Start m_start;
};

// Containers and images made by one test on one engine, with unique names, removed when this goes
// away (containers forced; images unforced, by the names or ids given). Setup exchanges are blocking and done
// with perform(), so a failing setup reads as the engine's own message rather than as a failure of the client
// under test.
class EngineScratch {
public:
    explicit EngineScratch(QString socketPath);
    ~EngineScratch();
    EngineScratch(const EngineScratch&) = delete;
    EngineScratch& operator=(const EngineScratch&) = delete;

    // A fresh name, unique across test processes and runs: prefix-pid-counter.
    QString uniqueName(const QString& prefix = QStringLiteral("tovra-rt"));

    // POST /containers/create?name=NAME with `config` (Image defaults to the busybox image);
    // returns the id. Throws DockerError with the engine's message.
    QString createContainer(const QString& name, QJsonObject config);
    void startContainer(const QString& nameOrId);
    // Creates and starts a container that sleeps until removed.
    QString runSleeper(const QString& name, QJsonObject config = {});
    // Waits until the container's State.Status is `state` (e.g. "exited"); false after `timeoutMs`.
    bool waitForState(const QString& nameOrId, const QString& state, int timeoutMs = 20000);
    // POST /images/create?fromSrc=- with a one-file tar whose content is `content`; returns the id
    // of the image now tagged `repo:tag`. Remembered for removal.
    QString importImage(const QString& repo, const QString& tag, const QByteArray& content);
    // Remembers an image made another way (a pull) for removal.
    void removeImageLater(const QString& nameOrId);
    // Removes one container now (forced); it is also forgotten for the destructor.
    void removeContainer(const QString& nameOrId);

    // One blocking exchange with a 60-second read timeout. Throws DockerError.
    engine::DockerClient::Response call(const QString& method, const QString& path,
                                        const std::optional<QByteArray>& body = std::nullopt) const;

    const QString& socketPath() const { return m_socketPath; }

private:
    QString m_socketPath;
    QStringList m_containers;
    QStringList m_images;
    int m_counter = 0;
};

// A tar archive holding one regular file, enough for an engine to import as an image layer.
QByteArray tarWithOneFile(const QString& name, const QByteArray& content);

} // namespace tovra::test
