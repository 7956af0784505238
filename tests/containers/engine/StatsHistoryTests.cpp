// CPU and memory over time: memory less page cache as the Docker CLI counts it, the fixed ring that
// keeps each container's last 15 minutes, and the poller filling it from a scripted engine.
#include "containers/engine/DockerStats.h"
#include "containers/engine/StatsHistory.h"
#include "containers/engine/StatsPoller.h"
#include "support/EngineTestSupport.h"
#include "support/ScriptedServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

using namespace tovra::engine;
using tovra::test::fixture;
using tovra::test::ScriptedConnection;
using tovra::test::ScriptedServer;

namespace {

// A real answer with its memory figures replaced.
QByteArray withMemory(const QByteArray& body, qint64 usage, const QJsonObject& stats) {
    QJsonObject root = QJsonDocument::fromJson(body).object();
    QJsonObject memory = root.value("memory_stats").toObject();
    memory.insert("usage", usage);
    if (stats.isEmpty())
        memory.remove("stats");
    else
        memory.insert("stats", stats);
    root.insert("memory_stats", memory);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

TEST(MemoryFigure, UsageLessPageCacheAsTheDockerCliCountsIt) {
    const QByteArray docker = fixture("docker/containers_stats_oneshot_1.json");
    const QByteArray podman = fixture("podman/containers_stats_oneshot_1.json");
    ASSERT_FALSE(docker.isEmpty());
    ASSERT_FALSE(podman.isEmpty());
    // The recorded answers as they came: Docker on cgroup v1 (usage 397312, total_inactive_file 0 and
    // cache 69632: the cache is not the inactive part and stays counted), Podman without "stats".
    EXPECT_EQ(DockerStats::fromSample(docker)->memoryBytes, 397312);
    EXPECT_EQ(DockerStats::fromSample(podman)->memoryBytes, 286720);

    const struct {
        const char* what;
        qint64 usage;
        QJsonObject stats;
        qint64 expected;
    } cases[] = {
        // cgroup v1: the hierarchy's total_inactive_file, not the group's own inactive_file or cache.
        {"v1",
         1'000'000,
         {{"total_inactive_file", 300'000}, {"inactive_file", 100'000}, {"cache", 500'000}},
         700'000},
        // cgroup v2: inactive_file, and no total_ counters.
        {"v2", 1'000'000, {{"inactive_file", 250'000}, {"file", 400'000}, {"anon", 600'000}}, 750'000},
        // v1 whose total is not below the usage: the group's own inactive_file, as the CLI falls back.
        {"v1 total too big",
         1'000'000,
         {{"total_inactive_file", 2'000'000}, {"inactive_file", 100'000}},
         900'000},
        // An engine of old with only cache.
        {"cache only", 1'000'000, {{"cache", 400'000}}, 600'000},
        // A page cache figure not below the usage is not taken off it.
        {"v2 cache above usage", 1'000'000, {{"inactive_file", 1'500'000}}, 1'000'000},
        {"no stats", 1'000'000, {}, 1'000'000},
    };
    for (const auto& c : cases) {
        const auto stats = DockerStats::fromSample(withMemory(docker, c.usage, c.stats));
        ASSERT_TRUE(stats) << c.what;
        EXPECT_EQ(stats->memoryBytes, c.expected) << c.what;
        EXPECT_EQ(pageCache(c.stats, c.usage), c.usage - c.expected) << c.what;
    }
}

TEST(StatsRing, KeepsTheLastFifteenMinutesInAFixedRing) {
    StatsRing ring;
    constexpr qint64 step = 3000;
    const qint64 end = 40 * 60 * 1000; // far more samples than the ring has slots at 1 s spacing
    for (qint64 t = 0; t <= end; t += step)
        ring.add({t, double(t / step), true, t});
    const QList<StatsPoint> points = ring.points(end);
    ASSERT_FALSE(points.isEmpty());
    EXPECT_EQ(points.first().timeMs, end - StatsRing::windowMs);
    EXPECT_EQ(points.last().timeMs, end);
    EXPECT_EQ(points.size(), StatsRing::windowMs / step + 1);
    for (qsizetype i = 1; i < points.size(); ++i)
        EXPECT_EQ(points[i].timeMs - points[i - 1].timeMs, step);
    // Later, with nothing added, the old samples fall out of the window.
    EXPECT_EQ(ring.points(end + 60'000).first().timeMs, end + 60'000 - StatsRing::windowMs);

    // Samples a second apart fill it exactly; closer ones replace the latest instead of a slot.
    StatsRing dense;
    for (qint64 t = 0; t < 2 * StatsRing::windowMs; t += 250)
        dense.add({t, 1, true, t});
    EXPECT_EQ(dense.size(), StatsRing::capacity);
    const QList<StatsPoint> kept = dense.points(2 * StatsRing::windowMs - 250);
    EXPECT_EQ(kept.last().memoryBytes, 2 * StatsRing::windowMs - 250);
    EXPECT_LE(kept.last().timeMs - kept.first().timeMs, StatsRing::windowMs);
}

TEST(StatsHistory, ProjectSumTakesEachContainersLatestSample) {
    const QList<StatsPoint> a{{1000, 10, true, 100}, {4000, 20, true, 200}};
    const QList<StatsPoint> b{{2000, 5, false, 50}, {4000, 7, true, 70}};
    const QList<StatsPoint> sum = StatsHistory::sum({a, b});
    const QList<StatsPoint> expected{{1000, 10, true, 100}, {2000, 15, false, 150}, {4000, 27, true, 270}};
    EXPECT_EQ(sum, expected);
    EXPECT_TRUE(StatsHistory::sum({}).isEmpty());
}

// An engine whose every statistics answer says which poll it is: poll n uses n % of one CPU and
// n KiB of memory past its 4 KiB of inactive page cache.
class NumberedStats {
public:
    NumberedStats()
        : m_server([this](ScriptedConnection& connection) {
              connection.readRequest();
              const int n = ++m_answers;
              const QByteArray body =
                  QStringLiteral(
                      R"({"read":"2026-12-16T09:08:13Z","cpu_stats":{"cpu_usage":{"total_usage":%1},)"
                      R"("system_cpu_usage":%2,"online_cpus":1},"precpu_stats":{"cpu_usage":)"
                      R"({"total_usage":0},"system_cpu_usage":%3},"memory_stats":{"usage":%4,)"
                      R"("stats":{"total_inactive_file":4096,"inactive_file":0,"cache":9999}}})")
                      .arg(qint64(n) * 10'000'000)
                      .arg(qint64(2'000'000'000))
                      .arg(qint64(1'000'000'000))
                      .arg(qint64(n) * 1024 + 4096)
                      .toUtf8();
              connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                              "\r\n\r\n" + body);
          }) {}
    QString socketPath() const { return m_server.socketPath(); }

private:
    std::atomic<int> m_answers{0};
    ScriptedServer m_server;
};

TEST(StatsPoller, HistoryHoldsEveryPollOfTheLastFifteenMinutes) {
    NumberedStats engine;
    auto client = std::make_shared<DockerClient>(engine.socketPath());
    StatsPoller poller;
    qint64 clock = 0;
    poller.setClock([&] { return clock; });
    const QString id = QString(64, u'a');
    constexpr qint64 step = 10'000;
    constexpr int polls = 20 * 6; // twenty minutes of polls 10 s apart
    for (int n = 1; n <= polls; ++n) {
        QSignalSpy updated(&poller, &StatsPoller::updated);
        poller.poll(client, {id});
        ASSERT_TRUE(updated.wait(5000)) << n;
        if (n < polls) clock += step;
    }
    const QList<StatsPoint> points = poller.historyOf(id);
    ASSERT_EQ(points.size(), StatsRing::windowMs / step + 1);
    const int first = polls - int(points.size()) + 1;
    for (qsizetype i = 0; i < points.size(); ++i) {
        const int n = first + int(i);
        EXPECT_EQ(points[i].timeMs, qint64(n - 1) * step) << n;
        EXPECT_TRUE(points[i].cpuKnown);
        // (n·10 ms − 0) of container time over 1 s of host time on one CPU.
        EXPECT_NEAR(points[i].cpuPercent, n, 1e-9) << n;
        EXPECT_EQ(points[i].memoryBytes, qint64(n) * 1024) << n;
    }
    // A container that stops is forgotten with its history.
    poller.retain({});
    EXPECT_TRUE(poller.historyOf(id).isEmpty());
    EXPECT_EQ(poller.history().size(), 0);
}

} // namespace
