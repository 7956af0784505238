// One-shot statistics: which request an engine gets, and CPU use from two samples of our own.
#include "containers/engine/StatsSampler.h"
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace tovra::engine;
using tovra::test::fixture;

namespace {

TEST(StatsMode, ByApiVersion) {
    const std::pair<const char*, StatsMode> cases[] = {
        {"1.41", StatsMode::oneShot},
        {"1.43", StatsMode::oneShot},
        {"1.100", StatsMode::oneShot},
        {"2.0", StatsMode::oneShot},
        {"1.40", StatsMode::waitForSecondSample},
        {"1.4", StatsMode::waitForSecondSample},
        {"", StatsMode::waitForSecondSample},
        {"4.3.1x", StatsMode::oneShot},
        {"garbage", StatsMode::waitForSecondSample},
    };
    for (const auto& [version, mode] : cases)
        EXPECT_EQ(statsModeFor(QString::fromUtf8(version)), mode) << version;
    EXPECT_EQ(statsPath("abc", StatsMode::oneShot), "/containers/abc/stats?stream=false&one-shot=true");
    EXPECT_EQ(statsPath("abc", StatsMode::waitForSecondSample), "/containers/abc/stats?stream=false");
}

QByteArray sample(double total, double system, int cpus = 2, qint64 usage = 4096) {
    return QStringLiteral(
               R"({"cpu_stats":{"cpu_usage":{"total_usage":%1},"system_cpu_usage":%2,"online_cpus":%3},)"
               R"("precpu_stats":{"cpu_usage":{"total_usage":0}},"memory_stats":{"usage":%4}})")
        .arg(total, 0, 'f', 0)
        .arg(system, 0, 'f', 0)
        .arg(cpus)
        .arg(usage)
        .toUtf8();
}

TEST(CpuPercent, BetweenTwoSamples) {
    // Half of one of two CPUs: 0.5 s of container time in 2 s of host time (both CPUs).
    EXPECT_DOUBLE_EQ(*cpuPercentBetween({1e9, 100e9, 2}, {1.5e9, 102e9, 2}), 50.0);
    // An idle container is a real 0 %.
    EXPECT_DOUBLE_EQ(*cpuPercentBetween({1e9, 100e9, 2}, {1e9, 102e9, 2}), 0.0);
    // The host counter did not move (two answers from the same engine sample): no figure.
    EXPECT_FALSE(cpuPercentBetween({1e9, 100e9, 2}, {1.5e9, 100e9, 2}));
    // The container restarted between the samples: its counter went back.
    EXPECT_FALSE(cpuPercentBetween({5e9, 100e9, 2}, {1e9, 102e9, 2}));
}

TEST(StatsSampler, MemoryAtOnceCpuFromTheSecondSample) {
    StatsSampler sampler;
    const auto first = sampler.take("a", sample(1e9, 100e9, 2, 8192));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->cpuKnown);
    EXPECT_EQ(first->cpuPercent, 0);
    EXPECT_EQ(first->memoryBytes, 8192);

    const auto second = sampler.take("a", sample(2e9, 104e9));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cpuKnown);
    EXPECT_DOUBLE_EQ(second->cpuPercent, 50.0);

    // Samples of another container never mix with these.
    const auto other = sampler.take("b", sample(3e9, 106e9));
    EXPECT_FALSE(other->cpuKnown);

    // A stopped container is forgotten; when it runs again its first sample has no CPU figure.
    sampler.retain({"b"});
    EXPECT_EQ(sampler.size(), 1);
    EXPECT_FALSE(sampler.take("a", sample(9e9, 120e9))->cpuKnown);

    // An answer without "precpu_stats" still brings its memory, and a CPU figure from our own pair.
    const auto bare = [](double total, double system) {
        return QStringLiteral(R"({"cpu_stats":{"cpu_usage":{"total_usage":%1},"system_cpu_usage":%2,)"
                              R"("online_cpus":2},"memory_stats":{"usage":2048}})")
            .arg(total, 0, 'f', 0)
            .arg(system, 0, 'f', 0)
            .toUtf8();
    };
    const auto firstBare = sampler.take("c", bare(1e9, 100e9));
    ASSERT_TRUE(firstBare);
    EXPECT_FALSE(firstBare->cpuKnown);
    EXPECT_EQ(firstBare->memoryBytes, 2048);
    const auto secondBare = sampler.take("c", bare(1.5e9, 102e9));
    ASSERT_TRUE(secondBare && secondBare->cpuKnown);
    EXPECT_DOUBLE_EQ(secondBare->cpuPercent, 50.0);
    // Not a statistics record at all: nothing, and the kept sample stays.
    EXPECT_FALSE(sampler.take("c", "{}"));
    EXPECT_FALSE(sampler.take("c", ""));
}

TEST(StatsSampler, NothingBogusFromEnginesWithoutAPreviousSample) {
    // Real one-shot answers: both engines zero "precpu_stats". The engine's own pair would give the
    // container's average since boot (the old formula's answer for zeroed precpu); we give nothing
    // until our own second sample, and then the figure of the interval between the two.
    for (const char* engine : {"podman", "docker"}) {
        SCOPED_TRACE(engine);
        const QByteArray one = fixture(QString::fromUtf8(engine) + "/containers_stats_oneshot_1.json");
        const QByteArray two = fixture(QString::fromUtf8(engine) + "/containers_stats_oneshot_2.json");
        ASSERT_FALSE(one.isEmpty());
        const auto engineOwn = DockerStats::fromJson(one);
        ASSERT_TRUE(engineOwn);

        StatsSampler sampler;
        const auto first = sampler.take("c", one);
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->cpuKnown);
        EXPECT_GT(first->memoryBytes, 0);
        const auto second = sampler.take("c", two);
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->cpuKnown);
        const auto a = CpuReading::fromJson(one), b = CpuReading::fromJson(two);
        EXPECT_DOUBLE_EQ(second->cpuPercent, *cpuPercentBetween(*a, *b));
        EXPECT_GT(second->cpuPercent, 0);
        EXPECT_LE(second->cpuPercent, 100.0 * b->onlineCpus);
    }
}

TEST(StatsSampler, BodiesWithoutCounters) {
    StatsSampler sampler;
    // An exited container: Podman answers an empty body (no record), Docker a zeroed object (a record
    // without any CPU figure, and nothing kept to compare the next sample with).
    EXPECT_FALSE(sampler.take("x", tovra::test::fixtureBody("podman/containers_stats_exited.http")));
    const QByteArray zeroed = tovra::test::fixtureBody("docker/containers_stats_exited.http");
    sampler.take("x", sample(1e9, 100e9));
    const auto stats = sampler.take("x", zeroed);
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->cpuKnown);
    EXPECT_EQ(sampler.size(), 0);
    EXPECT_FALSE(sampler.take("x", sample(2e9, 102e9))->cpuKnown);
}

} // namespace
