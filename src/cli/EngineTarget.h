#pragma once

#include "containers/engine/DockerClient.h"
#include "containers/engine/EngineEndpoint.h"

#include <QString>
#include <memory>
#include <optional>

namespace tovra::engine {
class SSHTunnel;
}

namespace tovra::cli {

// The engine a container command talks to, and the link to it: --engine URL, else DOCKER_HOST,
// else the engine chosen in the window's Engine menu, else the first one discovery finds. An ssh://
// engine is reached through an SSHTunnel that lives as long as this object.
class EngineTarget {
public:
    EngineTarget();
    ~EngineTarget();
    EngineTarget(const EngineTarget&) = delete;
    EngineTarget& operator=(const EngineTarget&) = delete;

    // The endpoint for `engineOption` (the --engine value, empty when not given). Throws UsageError
    // for a URL that names no engine, std::runtime_error when none is found.
    static engine::EngineEndpoint resolve(const QString& engineOption);

    // Resolves and, for an ssh:// engine, brings the tunnel up (waiting on the event loop). Throws
    // DockerError with SSH's words when the link fails.
    void connect(const QString& engineOption);

    const engine::EngineEndpoint& endpoint() const { return m_endpoint; }
    // The client every exchange goes through: the engine's socket, or the tunnel's local end.
    const engine::DockerClient& client() const { return *m_client; }
    // The same client for work that outlives one call (the statistics poller's requests).
    std::shared_ptr<engine::DockerClient> sharedClient() const { return m_client; }

    // One blocking exchange; throws DockerError.
    engine::DockerClient::Response call(const QString& method, const QString& path,
                                        std::optional<double> timeout = 60.0) const;
    // GET that throws DockerError with the engine's message unless the status is 2xx.
    QByteArray get(const QString& path) const;

private:
    engine::EngineEndpoint m_endpoint;
    std::shared_ptr<engine::DockerClient> m_client;
    std::unique_ptr<engine::SSHTunnel> m_tunnel;
};

} // namespace tovra::cli
