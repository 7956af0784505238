#include "EngineConnection.h"

#include "containers/engine/EngineCatalog.h"
#include "containers/engine/SSHTunnel.h"
#include "containers/engine/UrlEscaping.h"
#include "shared/core/ProgramState.h"

#include <QFileInfo>
#include <QJsonValue>
#include <QPointer>
#include <QTimer>

namespace tovra {

using engine::DockerClient;
using engine::DockerError;
using engine::DockerStream;
using engine::EngineEndpoint;
using engine::SSHTunnel;

EngineConnection::EngineConnection(QObject* parent) : QObject(parent) {
    m_chosen =
        engine::EngineCatalog::fromKey(ProgramState::value(QString::fromLatin1(chosenEngineKey)).toString());
    m_schedule = [this](int milliseconds, std::function<void()> work) {
        QTimer::singleShot(milliseconds, this, std::move(work));
    };
}

EngineConnection::~EngineConnection() {
    shutdown();
}

void EngineConnection::choose(const std::optional<EngineEndpoint>& endpoint) {
    m_chosen = endpoint;
    ProgramState::setValue(QString::fromLatin1(chosenEngineKey),
                           endpoint ? QJsonValue(engine::EngineCatalog::key(*endpoint))
                                    : QJsonValue(QJsonValue::Undefined));
    // The old engine's link, stream and lists go; the next attempt starts from discovery.
    dropTunnel();
    m_client.reset();
    m_endpoint.reset();
    ++m_attempt;
    m_connecting = false;
    setDisconnected();
    connect();
}

void EngineConnection::connect() {
    if (m_connecting) return;
    // A chosen local engine whose socket is gone is not replaced by another: the window says it is
    // not connected until that engine is back or the user chooses again.
    const std::optional<EngineEndpoint> found =
        !m_chosen
            ? DockerClient::discoverEndpoint()
            : (m_chosen->isRemote() || QFileInfo(m_chosen->socketPath).exists() ? m_chosen : std::nullopt);
    if (!found) {
        dropTunnel();
        setDisconnected();
        return;
    }
    if (found->isRemote()) {
        connectThroughTunnel(*found);
        return;
    }
    dropTunnel();
    m_endpoint = found;
    startPing(found->socketPath);
}

void EngineConnection::connectThroughTunnel(const EngineEndpoint& endpoint) {
    // The user pointed DOCKER_HOST or the CLI context elsewhere: the old link has nothing to offer.
    if (m_tunnel && m_tunnel->endpoint() != endpoint) dropTunnel();
    m_endpoint = endpoint;
    m_connecting = true;
    if (!m_tunnel) {
        m_tunnel = new SSHTunnel(endpoint, this);
        QObject::connect(m_tunnel, &SSHTunnel::ready, this, &EngineConnection::tunnelReady);
        QObject::connect(m_tunnel, &SSHTunnel::failed, this, &EngineConnection::tunnelFailed);
    }
    if (m_tunnel->isReady()) {
        // The link is up but the engine behind it did not answer last time: ask again.
        startPing(m_tunnel->localSocketPath());
        return;
    }
    m_tunnelWasUp = false;
    m_tunnel->start();
}

void EngineConnection::tunnelReady() {
    m_tunnelWasUp = true;
    startPing(m_tunnel->localSocketPath());
}

void EngineConnection::tunnelFailed(const QString& message) {
    // Whatever was under way used the tunnel's socket, which is gone: its outcome no longer counts.
    ++m_attempt;
    m_connecting = false;
    m_client.reset();
    // A link that was up and broke reads as "Not connected" while the next attempt rebuilds it; one
    // that could not be made has SSH's reason, which is what the user needs to fix it.
    if (!m_tunnelWasUp) emit linkFailed(message);
    m_tunnelWasUp = false;
    setDisconnected();
}

void EngineConnection::dropTunnel() {
    if (!m_tunnel) return;
    SSHTunnel* tunnel = std::exchange(m_tunnel, nullptr);
    tunnel->disconnect(this);
    tunnel->stop();
    tunnel->deleteLater();
    m_tunnelWasUp = false;
    m_client.reset();
    ++m_attempt;
    m_connecting = false;
}

void EngineConnection::startPing(const QString& socketPath) {
    // Each new connection to a tunnel's socket costs an SSH channel: the window's GETs keep theirs.
    if (!m_client || m_client->socketPath() != socketPath)
        m_client = std::make_shared<DockerClient>(socketPath, m_tunnel ? DockerClient::Reuse::keepAlive
                                                                       : DockerClient::Reuse::closeEach);
    m_connecting = true;
    ping(m_client, ++m_attempt);
}

QCoro::Task<> EngineConnection::ping(std::shared_ptr<DockerClient> client, qint64 attempt) {
    QPointer<EngineConnection> self(this);
    std::optional<QString> version;
    try {
        // The ping's answer names the API version, which decides how statistics are asked for.
        version = co_await client->apiVersion();
    } catch (...) {
        // No answer: the disconnected window explains the situation without a message.
    }
    if (!self || attempt != m_attempt) co_return;
    if (!version) {
        if (!m_connected) setDisconnected();
        m_connecting = false;
        co_return;
    }
    m_statsMode = engine::statsModeFor(*version);
    m_connected = true;
    startEvents();
    emit connected();
    if (m_onConnected) co_await m_onConnected();
    if (!self || attempt != m_attempt) co_return;
    m_connecting = false;
}

void EngineConnection::setDisconnected() {
    m_connected = false;
    if (m_events) std::exchange(m_events, nullptr)->cancel();
    emit disconnected();
}

void EngineConnection::startEvents() {
    if (!m_client || m_events) return;
    // Volumes and networks too: one made or removed in a terminal shows in its tab at once.
    const QString path =
        QStringLiteral("/events?filters=") +
        engine::urlQueryEscaped(QStringLiteral(R"({"type":["container","image","volume","network"]})"));
    QPointer<EngineConnection> self(this);
    // The end handler must recognise its own stream, which does not exist yet when it is made.
    auto stream = std::make_shared<std::weak_ptr<DockerStream>>();
    m_events = m_client->stream(
        QStringLiteral("GET"), path, this,
        [self](const QByteArray& line) {
            if (!self) return;
            emit self->eventArrived();
            if (const auto start = engine::ContainerStart::fromEvent(line))
                emit self->containerStarted(*start);
            self->scheduleReload();
        },
        [self, stream](std::optional<DockerClient::Response>, std::optional<DockerError>) {
            if (!self || !self->m_events || stream->lock() != self->m_events) return;
            // The stream doubles as the liveness check: its end means the engine is gone.
            self->m_events.reset();
            self->setDisconnected();
        });
    *stream = m_events;
}

void EngineConnection::scheduleReload() {
    if (m_reloadPending) return;
    m_reloadPending = true;
    QPointer<EngineConnection> self(this);
    m_schedule(debounceMilliseconds, [self] {
        if (!self) return;
        self->m_reloadPending = false;
        emit self->reloadRequested();
    });
}

void EngineConnection::shutdown() {
    if (m_events) std::exchange(m_events, nullptr)->cancel();
    dropTunnel();
}

} // namespace tovra
