#pragma once

#include "RealEngine.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace tovra::test {

// What a client sees differently from the two engines, measured on both (see the fixtures of real
// responses): every real-engine case runs against each engine and checks its own column.
struct EngineTraits {
    const char* name;
    int portEntriesPerBinding;   // an all-interfaces binding: Docker lists 0.0.0.0 and ::, Podman one entry
    bool listsUnpublishedPorts;  // Podman leaves exposed but unpublished ports out
    int deleteRunningStatus;     // DELETE of a running container
    bool exitedStatsHaveRecord;  // Docker answers a zeroed object, Podman an empty body
    bool missingPullIsHttpError; // Docker: 404 + message; Podman: 200 and an in-stream "error" line
};

inline const EngineTraits& traitsOf(const std::string& engine) {
    static const EngineTraits podman{"podman", 1, false, 500, false, false};
    static const EngineTraits docker{"docker", 2, true, 409, true, true};
    return engine == "docker" ? docker : podman;
}

// Starts the engine named by the test parameter through scripts/engine (cheap when it already runs)
// and gives each case a client bound to its socket and a scratch that removes what the case made.
// Docker is skipped, with the script's reason, only where it cannot run on this machine.
class RealEngineTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        m_use = std::make_unique<EngineUse>(engineName(), killsEngine() ? EngineUseLock::Mode::exclusive
                                                                        : EngineUseLock::Mode::shared);
        const RealEngine::Start& start = m_use->start();
        switch (start.outcome) {
        case RealEngine::Outcome::running:
            break;
        case RealEngine::Outcome::unavailable:
            GTEST_SKIP() << GetParam() << " cannot run on this machine: " << start.message.toStdString();
        case RealEngine::Outcome::failed:
            FAIL() << "scripts/engine start " << GetParam() << " failed:\n" << start.message.toStdString();
        }
        m_socketPath = start.socketPath;
        m_client = std::make_shared<engine::DockerClient>(m_socketPath);
        m_scratch = std::make_unique<EngineScratch>(m_socketPath);
        m_startedAt = QDateTime::currentSecsSinceEpoch();
    }

    void TearDown() override {
        m_scratch.reset();
        m_use.reset();
    }

    // A suite whose cases kill the engine says so, to have it to itself.
    virtual bool killsEngine() const { return false; }

    QString engineName() const { return QString::fromStdString(GetParam()); }
    const EngineTraits& traits() const { return traitsOf(GetParam()); }
    const QString& socketPath() const { return m_socketPath; }
    // This case's use of the engine: kill() and restart() for a suite that kills it.
    EngineUse& engineUse() { return *m_use; }
    engine::DockerClient& client() { return *m_client; }
    EngineScratch& scratch() { return *m_scratch; }
    // The engine's clock and ours are the same machine's: events "since" this replay what the case did.
    qint64 startedAt() const { return m_startedAt; }

private:
    QString m_socketPath;
    std::shared_ptr<engine::DockerClient> m_client;
    std::unique_ptr<EngineUse> m_use;
    std::unique_ptr<EngineScratch> m_scratch;
    qint64 m_startedAt = 0;
};

inline std::string engineParamName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

} // namespace tovra::test

#define TOVRA_INSTANTIATE_FOR_ENGINES(Suite)                                                                 \
    INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                 \
                             ::testing::Values(std::string("podman"), std::string("docker")),                \
                             ::tovra::test::engineParamName)
