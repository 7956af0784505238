// One-shot statistics: which request an engine gets, and CPU use from two samples of our own or from
// one sample and the container's start.
#include "containers/engine/StatsSampler.h"
#include "support/EngineTestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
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
    // An engine's ids are escaped as one path segment: none can add a query, a header or a segment.
    const struct {
        const char* id;
        const char* path;
    } hostile[] = {
        {"a?all=1#", "/containers/a%3Fall%3D1%23/stats?stream=false"},
        {"../../images/x", "/containers/..%2F..%2Fimages%2Fx/stats?stream=false"},
        {"..", "/containers/%2E%2E/stats?stream=false"},
        {".", "/containers/%2E/stats?stream=false"},
        {"a HTTP/1.1\r\nHost: x", "/containers/a%20HTTP%2F1.1%0D%0AHost%3A%20x/stats?stream=false"},
    };
    for (const auto& c : hostile)
        EXPECT_EQ(statsPath(QString::fromUtf8(c.id), StatsMode::waitForSecondSample), c.path) << c.id;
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

// A line of the event stream as the fixture's engine sends it.
QByteArray eventLine(const QString& engine, const char* action) {
    const QByteArray raw = tovra::test::fixture(engine + "/events_stream.raw.http");
    for (const QByteArray& line : raw.split('\n'))
        if (line.contains(QByteArray(R"("Action":")") + action + '"')) return line.trimmed();
    return {};
}

TEST(ContainerStart, FromEventLines) {
    const ContainerStart docker{"c4b3cd7a5ecbe6187d8bc86c37569db64688c9402b5b764146e5f5a2c9f94d40",
                                1797412101152158139};
    ASSERT_FALSE(eventLine("docker", "start").isEmpty());
    EXPECT_EQ(ContainerStart::fromEvent(eventLine("docker", "start")), docker);
    // The nanoseconds are kept exactly, beyond what a double holds.
    const ContainerStart podman{"f770d7ea583c594aaf52b816ccea88e27ab1887d016d7a378365540a9084e058",
                                1797412008843273316};
    EXPECT_EQ(ContainerStart::fromEvent(eventLine("podman", "start")), podman);

    const std::pair<const char*, std::optional<ContainerStart>> lines[] = {
        // Only "status" and "id", as engines before "Action" and "Actor" write them.
        {R"({"status":"start","id":"abc","timeNano":1797412101152158139})",
         ContainerStart{"abc", 1797412101152158139}},
        // An unpause keeps the counters running: it is no start.
        {R"({"Type":"container","Action":"unpause","id":"abc","timeNano":1797412101152158139})",
         std::nullopt},
        {R"({"Type":"container","Action":"create","id":"abc","timeNano":1797412101152158139})", std::nullopt},
        {R"({"Type":"image","Action":"start","id":"abc","timeNano":1797412101152158139})", std::nullopt},
        {R"({"Type":"container","Action":"start","id":"abc"})", std::nullopt},
        {R"({"Type":"container","Action":"start","id":"abc","timeNano":"1797412101152158139"})",
         std::nullopt},
        {R"({"Type":"container","Action":"start","timeNano":1797412101152158139})", std::nullopt},
        {"17c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, start] : lines)
        EXPECT_EQ(ContainerStart::fromEvent(line), start) << line;
    EXPECT_FALSE(ContainerStart::fromEvent(eventLine("docker", "kill")));
}

TEST(SampleTime, ReadField) {
    constexpr qint64 second = 1'000'000'000;
    const std::pair<const char*, std::optional<qint64>> cases[] = {
        {R"({"read":"2026-12-16T19:25:37.158165997Z"})", 1797449137 * second + 158165997},
        // Podman drops trailing zeros of the fraction.
        {R"({"read":"2026-12-16T19:25:37.15816599Z"})", 1797449137 * second + 158165990},
        {R"({"read":"2026-12-16T19:25:37Z"})", 1797449137 * second},
        {R"({"read":"2026-12-16T20:25:37.5+01:00"})", 1797449137 * second + 500000000},
        // Docker's time for "no sample" (a stopped container).
        {R"({"read":"0001-01-01T00:00:00Z"})", std::nullopt},
        {R"({"read":"2026-12-16 19:25:37Z"})", std::nullopt},
        {R"({"read":"2026-12-16T19:25:37.1581659971Z"})", std::nullopt},
        {R"({"read":1797449137})", std::nullopt},
        {R"({})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [json, nanos] : cases)
        EXPECT_EQ(sampleTimeNano(json), nanos) << json;
}

QByteArray sampleAt(double total, const char* read, int cpus = 2) {
    QJsonObject body = QJsonDocument::fromJson(sample(total, 500e9, cpus)).object();
    if (read) body.insert("read", QString::fromLatin1(read));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

TEST(StatsSampler, FirstSampleAfterASeenStart) {
    // The start at 19:25:37.000 on the engine's clock; samples at the times given.
    const ContainerStart start{"a", 1797449137LL * 1'000'000'000};
    struct Case {
        const char* name;
        bool startSeen;
        const char* read;
        double total; // the container's CPU nanoseconds since it started
        int cpus;
        std::optional<double> percent;
    };
    const Case cases[] = {
        {"half a CPU for a second", true, "2026-12-16T19:25:38Z", 0.5e9, 2, 50.0},
        {"both CPUs for 400 ms", true, "2026-12-16T19:25:37.4Z", 0.8e9, 2, 200.0},
        {"idle after its start-up work", true, "2026-12-16T19:25:37.3Z", 0.07e9, 2, 0.07e9 / 0.3e9 * 100},
        // Work counted just before the start event cannot make it more than all CPUs.
        {"more than all CPUs", true, "2026-12-16T19:25:37.3Z", 0.5e9, 1, 100.0},
        {"no start seen (running before the window opened)", false, "2026-12-16T19:25:38Z", 0.5e9, 2,
         std::nullopt},
        {"no sample time", true, nullptr, 0.5e9, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatsSampler sampler;
        if (c.startSeen) sampler.noteStart(start);
        const auto first = sampler.take("a", sampleAt(c.total, c.read, c.cpus));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->cpuKnown, c.percent.has_value());
        EXPECT_EQ(first->cpuSinceStart, c.percent.has_value());
        if (c.percent) {
            EXPECT_NEAR(first->cpuPercent, *c.percent, 1e-9);
        }
        EXPECT_EQ(first->memoryBytes, 4096);
        // Whatever the first gave, the next sample is compared with it: a quarter CPU over the
        // following two seconds of both CPUs.
        const QByteArray next =
            QStringLiteral(R"({"read":"2026-12-16T19:25:45Z","cpu_stats":{"cpu_usage":{"total_usage":%1},)"
                           R"("system_cpu_usage":504e9,"online_cpus":2},"memory_stats":{"usage":4096}})")
                .arg(c.total + 0.5e9, 0, 'f', 0)
                .toUtf8();
        const auto second = sampler.take("a", next);
        ASSERT_TRUE(second && second->cpuKnown);
        EXPECT_FALSE(second->cpuSinceStart);
        EXPECT_DOUBLE_EQ(second->cpuPercent, 25.0);
        EXPECT_EQ(sampler.startsKept(), 0);
    }
}

TEST(StatsSampler, StartsAgainstEarlierSamples) {
    const qint64 startNano = 1797449137LL * 1'000'000'000;
    StatsSampler sampler;
    // Running before the window opened; then restarted: the counter began again at zero, and the
    // sample before the restart is no partner for the next one.
    sampler.take("a", sampleAt(40e9, "2026-12-16T19:25:30Z"));
    sampler.noteStart({"a", startNano});
    // An answer taken before the restart arrives after its event: no figure from it, start kept.
    const auto stale = sampler.take("a", sampleAt(41e9, "2026-12-16T19:25:36.9Z"));
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->cpuKnown);
    EXPECT_EQ(sampler.startsKept(), 1);
    // Start-up work over a tiny interval would be a huge figure: the start waits for a later sample.
    const auto tooSoon = sampler.take("a", sampleAt(0.07e9, "2026-12-16T19:25:37.1Z"));
    ASSERT_TRUE(tooSoon);
    EXPECT_FALSE(tooSoon->cpuKnown);
    EXPECT_EQ(tooSoon->memoryBytes, 4096);
    const auto fresh = sampler.take("a", sampleAt(0.25e9, "2026-12-16T19:25:38Z"));
    ASSERT_TRUE(fresh && fresh->cpuKnown && fresh->cpuSinceStart);
    EXPECT_DOUBLE_EQ(fresh->cpuPercent, 25.0);
    EXPECT_EQ(sampler.startsKept(), 0);

    // A reload asked for before the start may not list the container as running yet: its start
    // survives that one list, not a second; once listed, a list without it means it stopped.
    sampler.noteStart({"b", startNano});
    sampler.retain({"a"});
    EXPECT_EQ(sampler.startsKept(), 1);
    sampler.retain({"a"});
    EXPECT_EQ(sampler.startsKept(), 0);
    // Dropping the samples of another kind of answer keeps the starts the events brought.
    sampler.noteStart({"c", startNano});
    sampler.clearSamples();
    EXPECT_EQ(sampler.size(), 0);
    EXPECT_EQ(sampler.startsKept(), 1);
    sampler.retain({"a", "c"});
    EXPECT_EQ(sampler.startsKept(), 1);
    sampler.retain({"a"});
    EXPECT_EQ(sampler.startsKept(), 0);
}

} // namespace
