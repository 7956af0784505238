#pragma once

#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerStream.h"
#include "containers/engine/EngineEndpoint.h"
#include "containers/engine/StatsSampler.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra {

namespace engine {
class SSHTunnel;
}

// The window's link to the engine: finds it and pings it, follows its event stream (which doubles as
// the liveness check), and turns bursts of events into one reload request 0.3 seconds after the first.
// An engine on another machine is reached through an SSHTunnel that this object owns: every exchange
// then talks to the tunnel's local socket, and the tunnel's end counts as the engine's.
// Main thread only; what it starts in the background checks on return that it still exists.
class EngineConnection : public QObject {
    Q_OBJECT
public:
    // Runs `work` after `milliseconds` on the main thread; tests put their own clock here.
    using Scheduler = std::function<void(int milliseconds, std::function<void()> work)>;
    static constexpr int debounceMilliseconds = 300;

    explicit EngineConnection(QObject* parent = nullptr);
    ~EngineConnection() override;

    // What a successful ping leads to, awaited before the attempt counts as finished (the first
    // reload and statistics poll).
    void setOnConnected(std::function<QCoro::Task<>()> onConnected) {
        m_onConnected = std::move(onConnected);
    }
    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }

    // Starts an attempt: discovery, for a remote engine the tunnel, then a 3-second ping; nothing
    // while one is running. No engine, or no answer while not connected, leads to the disconnected
    // state.
    void connect();
    // Not connected, event stream cancelled; emits disconnected().
    void setDisconnected();
    // Follows the engine's container and image events, if connected to a client and not yet following.
    void startEvents();
    // A full reload 0.3 seconds from now; requests meanwhile merge into it.
    void scheduleReload();
    // Ends the event stream and the tunnel for good (the window is closing).
    void shutdown();

    // The state file's member that remembers the engine chosen from the Engine menu.
    static constexpr auto chosenEngineKey = "containersEngine";
    // The engine chosen from the Engine menu (none: the first one discovery finds). Every attempt
    // goes to it from now on, starting with one at once, from the beginning; the choice is kept in
    // the program's state file for the next start.
    void choose(const std::optional<engine::EngineEndpoint>& endpoint);
    const std::optional<engine::EngineEndpoint>& chosen() const { return m_chosen; }

    const std::shared_ptr<engine::DockerClient>& client() const { return m_client; }
    // The engine as the user named it (an ssh:// one keeps its address, not the tunnel's socket);
    // none before the first discovery that found one.
    const std::optional<engine::EngineEndpoint>& endpoint() const { return m_endpoint; }
    // How statistics are asked for, from the API version of the last answered ping.
    engine::StatsMode statsMode() const { return m_statsMode; }
    // The tunnel to a remote engine, null for a local one.
    engine::SSHTunnel* tunnel() const { return m_tunnel; }
    bool isConnected() const { return m_connected; }
    bool isConnecting() const { return m_connecting; }
    bool hasEventStream() const { return m_events != nullptr; }

signals:
    // The ping was answered; the first reload follows (see setOnConnected).
    void connected();
    // Not connected any more, or still not: the lists are to be emptied.
    void disconnected();
    // The link to a remote engine could not be made or broke: SSH's own words (or ours).
    void linkFailed(const QString& message);
    // One line of the event stream arrived.
    void eventArrived();
    // That line reported a container's start.
    void containerStarted(const engine::ContainerStart& start);
    // The debounced reload is due.
    void reloadRequested();

private:
    void connectThroughTunnel(const engine::EngineEndpoint& endpoint);
    void tunnelReady();
    void tunnelFailed(const QString& message);
    void dropTunnel();
    void startPing(const QString& socketPath);
    QCoro::Task<> ping(std::shared_ptr<engine::DockerClient> client, qint64 attempt);

    std::shared_ptr<engine::DockerClient> m_client;
    std::shared_ptr<engine::DockerStream> m_events;
    std::optional<engine::EngineEndpoint> m_endpoint;
    std::optional<engine::EngineEndpoint> m_chosen;
    engine::SSHTunnel* m_tunnel = nullptr;
    bool m_tunnelWasUp = false;
    // Counts attempts; a ping that returns after a newer attempt (or a broken link) began is ignored.
    qint64 m_attempt = 0;
    engine::StatsMode m_statsMode = engine::StatsMode::waitForSecondSample;
    bool m_connected = false;
    bool m_connecting = false;
    bool m_reloadPending = false;
    std::function<QCoro::Task<>()> m_onConnected;
    Scheduler m_schedule;
};

} // namespace tovra
