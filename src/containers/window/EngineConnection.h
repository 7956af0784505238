#pragma once

#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerStream.h"

#include <QObject>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tovra {

// The window's link to the engine: finds it and pings it, follows its event stream (which doubles as
// the liveness check), and turns bursts of events into one reload request 0.3 seconds after the first.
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
    void setOnConnected(std::function<QCoro::Task<>()> onConnected) { m_onConnected = std::move(onConnected); }
    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }

    // Starts an attempt: discovery, then a 3-second ping; nothing while one is running. No socket, or
    // no answer while not connected, leads to the disconnected state.
    void connect();
    // Not connected, event stream cancelled; emits disconnected().
    void setDisconnected();
    // Follows the engine's container and image events, if connected to a client and not yet following.
    void startEvents();
    // A full reload 0.3 seconds from now; requests meanwhile merge into it.
    void scheduleReload();
    // Ends the event stream for good (the window is closing).
    void shutdown();

    const std::shared_ptr<engine::DockerClient>& client() const { return m_client; }
    bool isConnected() const { return m_connected; }
    bool isConnecting() const { return m_connecting; }
    bool hasEventStream() const { return m_events != nullptr; }

signals:
    // The ping was answered; the first reload follows (see setOnConnected).
    void connected();
    // Not connected any more, or still not: the lists are to be emptied.
    void disconnected();
    // One line of the event stream arrived.
    void eventArrived();
    // The debounced reload is due.
    void reloadRequested();

private:
    QCoro::Task<> ping(std::shared_ptr<engine::DockerClient> client);

    std::shared_ptr<engine::DockerClient> m_client;
    std::shared_ptr<engine::DockerStream> m_events;
    bool m_connected = false;
    bool m_connecting = false;
    bool m_reloadPending = false;
    std::function<QCoro::Task<>()> m_onConnected;
    Scheduler m_schedule;
};

} // namespace tovra
