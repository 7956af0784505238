#pragma once

#include "EngineEndpoint.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;
class QTimer;

namespace tovra::engine {

// The link to an engine on another machine: one long-lived system OpenSSH client that forwards a
// local Unix socket (in the per-user runtime folder) to the remote engine's socket, so every
// exchange runs unchanged against the local end. SSH runs in batch mode: keys and agent only, it
// never asks for a password, so a missing key fails at once with SSH's own words instead of hanging.
//
// start() first asks the remote side where its engine listens (its DOCKER_HOST, else the usual
// socket paths), then starts the forward and reports ready() once the local socket exists. Any
// failure, before or after ready, ends in failed() with SSH's first error line; start() may then be
// called again (the controller's retry cycle). The ssh process belongs to this object: it ends with
// it, and, through the parent-death signal, with the program even when that crashes.
class SSHTunnel : public QObject {
    Q_OBJECT

public:
    enum class State { idle, probing, connecting, ready, failed };

    explicit SSHTunnel(EngineEndpoint endpoint, QObject* parent = nullptr);
    ~SSHTunnel() override;

    const EngineEndpoint& endpoint() const { return m_endpoint; }
    State state() const { return m_state; }
    bool isReady() const { return m_state == State::ready; }
    // The local end every exchange connects to; meaningful while ready.
    QString localSocketPath() const { return m_localSocket; }
    // The endpoint with socketPath set to the local end (what a DockerClient binds to).
    EngineEndpoint localEndpoint() const;
    // The engine's socket on the remote machine, once the remote side has named it.
    QString remoteSocketPath() const { return m_remoteSocket; }
    // Why the last start failed or the link went down: SSH's first error line, or our own words.
    QString errorText() const { return m_error; }
    // The running ssh process, 0 when none.
    qint64 processId() const;

    // From idle or failed: (re)starts the link. While probing, connecting or ready: nothing.
    void start();
    // Ends the ssh process and removes the local socket; back to idle, no signal.
    void stop();

    // How long SSH may take to connect and authenticate, per step; ServerAlive probes notice a dead
    // link after about three times `aliveSeconds`.
    static constexpr int connectSeconds = 10;
    static constexpr int aliveSeconds = 10;

    // The ssh program: the first "ssh" on PATH, else /usr/bin/ssh.
    static QString sshProgram();
    // Options and destination shared by every ssh run for `endpoint` (batch mode, timeouts, user,
    // port, then "--" and the host, so a host name can never be read as an option).
    static QStringList sshArguments(const EngineEndpoint& endpoint, const QStringList& options);
    // The command the remote side runs to name its engine socket, and how its answer is read.
    static QString probeCommand();
    // The command the forward's session runs on the remote side for as long as the link lasts.
    static QString holdCommand();
    static std::optional<QString> socketFromProbe(const QByteArray& output);
    // The line of SSH's standard error worth showing (the first one that is not a banner of "@").
    static QString firstErrorLine(const QByteArray& standardError);

signals:
    void ready();
    void failed(const QString& message);

private:
    void startProbe();
    void startForward();
    void checkForward();
    void fail(const QString& message);
    void endProcess();
    // `holdInput`: ssh's standard input stays an open pipe of ours that never sends anything (the
    // forward's session command waits on it), instead of the null device.
    QProcess* newProcess(const QStringList& arguments, bool holdInput = false);

    EngineEndpoint m_endpoint;
    State m_state = State::idle;
    QString m_localSocket;
    QString m_remoteSocket;
    QString m_error;
    QProcess* m_process = nullptr;
    QTimer* m_poll = nullptr;
    qint64 m_deadline = 0;
};

} // namespace tovra::engine
