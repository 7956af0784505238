// One-shot statistics against real engines: which request each engine gets, and sane figures for a
// busy and an idle container from two of our own samples.
#include "containers/engine/DockerClient.h"
#include "containers/engine/StatsSampler.h"
#include "support/RealEngineFixture.h"

#include <QJsonArray>
#include <QThread>

using namespace tovra::engine;
using namespace tovra::test;

namespace {

using RealEngineStats = RealEngineTest;

TEST_P(RealEngineStats, OneShotFiguresForABusyAndAnIdleContainer) {
    const QString version = awaitTask(client().apiVersion());
    // Both engines here speak API 1.41 (Podman's compatible API included).
    ASSERT_EQ(statsModeFor(version), StatsMode::oneShot) << version.toStdString();

    const QString busy =
        scratch().createContainer(scratch().uniqueName("tovra-busy"),
                                  QJsonObject{{"Cmd", QJsonArray{"sh", "-c", "while :; do :; done"}}});
    scratch().startContainer(busy);
    const QString idle = scratch().runSleeper(scratch().uniqueName("tovra-idle"));

    StatsSampler sampler;
    const auto poll = [&](const QString& id) {
        const auto response =
            awaitTask(client().request("GET", statsPath(id, StatsMode::oneShot), std::nullopt, 10));
        EXPECT_TRUE(response.isSuccess()) << response.errorMessage().toStdString();
        return sampler.take(id, response.body);
    };

    // The first sample: memory at once, no CPU figure yet.
    for (const QString& id : {busy, idle}) {
        const auto first = poll(id);
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->cpuKnown);
        EXPECT_GT(first->memoryBytes, 0);
    }
    // CPU time needs time to pass between two samples; the window's poll is 3 s apart.
    QThread::msleep(1500);
    const auto busyStats = poll(busy);
    const auto idleStats = poll(idle);
    ASSERT_TRUE(busyStats && idleStats);
    ASSERT_TRUE(busyStats->cpuKnown);
    ASSERT_TRUE(idleStats->cpuKnown);
    const double limit = 100.0 * QThread::idealThreadCount();
    EXPECT_GT(busyStats->cpuPercent, 1.0) << "a spinning shell uses CPU";
    EXPECT_LE(busyStats->cpuPercent, limit);
    EXPECT_GE(idleStats->cpuPercent, 0.0);
    EXPECT_LT(idleStats->cpuPercent, busyStats->cpuPercent);
    EXPECT_GT(busyStats->memoryBytes, 0);
    EXPECT_GT(idleStats->memoryBytes, 0);
}

TOVRA_INSTANTIATE_FOR_ENGINES(RealEngineStats);

} // namespace
