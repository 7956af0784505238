#include "EngineConnection.h"

#include "containers/engine/UrlEscaping.h"

#include <QPointer>
#include <QTimer>

namespace tovra {

using engine::DockerClient;
using engine::DockerError;
using engine::DockerStream;

EngineConnection::EngineConnection(QObject* parent) : QObject(parent) {
    m_schedule = [this](int milliseconds, std::function<void()> work) {
        QTimer::singleShot(milliseconds, this, std::move(work));
    };
}

EngineConnection::~EngineConnection() {
    shutdown();
}

void EngineConnection::connect() {
    if (m_connecting) return;
    std::shared_ptr<DockerClient> found = DockerClient::discover();
    if (!found) {
        setDisconnected();
        return;
    }
    m_client = found;
    m_connecting = true;
    ping(std::move(found));
}

QCoro::Task<> EngineConnection::ping(std::shared_ptr<DockerClient> client) {
    QPointer<EngineConnection> self(this);
    bool answered = false;
    try {
        const DockerClient::Response response =
            co_await client->request(QStringLiteral("GET"), QStringLiteral("/_ping"), std::nullopt, 3);
        answered = response.isSuccess();
    } catch (...) {
        // No answer: the disconnected window explains the situation without a message.
    }
    if (!self) co_return;
    if (!answered) {
        if (!m_connected) setDisconnected();
        m_connecting = false;
        co_return;
    }
    m_connected = true;
    startEvents();
    emit connected();
    if (m_onConnected) co_await m_onConnected();
    if (!self) co_return;
    m_connecting = false;
}

void EngineConnection::setDisconnected() {
    m_connected = false;
    if (m_events) std::exchange(m_events, nullptr)->cancel();
    emit disconnected();
}

void EngineConnection::startEvents() {
    if (!m_client || m_events) return;
    const QString path = QStringLiteral("/events?filters=") +
                         engine::urlQueryEscaped(QStringLiteral(R"({"type":["container","image"]})"));
    QPointer<EngineConnection> self(this);
    // The end handler must recognise its own stream, which does not exist yet when it is made.
    auto stream = std::make_shared<std::weak_ptr<DockerStream>>();
    m_events = m_client->stream(
        QStringLiteral("GET"), path, this,
        [self](const QByteArray&) {
            if (!self) return;
            emit self->eventArrived();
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
}

} // namespace tovra
