#include "EngineTarget.h"

#include "Invocation.h"
#include "containers/engine/EngineCatalog.h"
#include "containers/engine/SSHTunnel.h"
#include "shared/core/ProgramState.h"

#include <QEventLoop>
#include <QFileInfo>
#include <stdexcept>

namespace tovra::cli {

using engine::DockerClient;
using engine::DockerError;
using engine::EngineEndpoint;

namespace {

// The window's Engine-menu choice is kept under this member of the programs' state file.
constexpr auto chosenEngineKey = "containersEngine";

std::optional<EngineEndpoint> fromUrl(const QString& text) {
    // A bare path is what people paste from `ls`; the window's keys are unix:// and ssh:// URLs.
    if (text.startsWith(QLatin1Char('/'))) return EngineEndpoint::unixSocket(text);
    return engine::EngineCatalog::fromKey(text);
}

} // namespace

EngineTarget::EngineTarget() = default;
EngineTarget::~EngineTarget() = default;

EngineEndpoint EngineTarget::resolve(const QString& engineOption) {
    if (!engineOption.isEmpty()) {
        const auto endpoint = fromUrl(engineOption);
        if (!endpoint)
            throw UsageError(QStringLiteral("--engine takes unix:///path or ssh://[user@]host[:port], not ") + engineOption);
        return *endpoint;
    }
    const QString dockerHost = qEnvironmentVariable("DOCKER_HOST");
    if (!dockerHost.isEmpty()) {
        const auto endpoint = fromUrl(dockerHost);
        if (!endpoint) throw std::runtime_error(("DOCKER_HOST names no engine this command can reach: " + dockerHost).toStdString());
        return *endpoint;
    }
    const auto chosen =
        engine::EngineCatalog::fromKey(ProgramState::value(QString::fromLatin1(chosenEngineKey)).toString());
    // The window keeps to its choice even while that engine is away; so does this command, and says so
    // when the exchange fails.
    if (chosen) return *chosen;
    const auto found = DockerClient::discoverEndpoint();
    if (!found) throw std::runtime_error("no container engine found: start one, set DOCKER_HOST or give --engine URL");
    return *found;
}

void EngineTarget::connect(const QString& engineOption) {
    m_endpoint = resolve(engineOption);
    if (!m_endpoint.isRemote()) {
        m_client = std::make_shared<DockerClient>(m_endpoint.socketPath);
        return;
    }
    m_tunnel = std::make_unique<engine::SSHTunnel>(m_endpoint);
    QEventLoop loop;
    QString failure;
    QObject::connect(m_tunnel.get(), &engine::SSHTunnel::ready, &loop, &QEventLoop::quit);
    QObject::connect(m_tunnel.get(), &engine::SSHTunnel::failed, &loop, [&](const QString& message) {
        failure = message;
        loop.quit();
    });
    m_tunnel->start();
    if (!m_tunnel->isReady() && m_tunnel->state() != engine::SSHTunnel::State::failed) loop.exec();
    if (!m_tunnel->isReady())
        throw DockerError(m_endpoint.displayText() + QStringLiteral(": ") +
                          (failure.isEmpty() ? m_tunnel->errorText() : failure));
    // Each new connection through the tunnel is a new SSH channel: keep them alive across requests.
    m_client = std::make_shared<DockerClient>(m_tunnel->localSocketPath(), DockerClient::Reuse::keepAlive);
}

DockerClient::Response EngineTarget::call(const QString& method, const QString& path,
                                          std::optional<double> timeout) const {
    return DockerClient::perform(m_client->socketPath(), method, path, std::nullopt, timeout, nullptr, {}, nullptr,
                                 m_client->reuse());
}

QByteArray EngineTarget::get(const QString& path) const {
    const DockerClient::Response response = call(QStringLiteral("GET"), path, 30.0);
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    return response.body;
}

} // namespace tovra::cli
