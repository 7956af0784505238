// The engine client against real engines, each figure a ratio against a peer measured in the same
// run: our container-list exchange against curl on the same socket, and 100 concurrent one-shot
// statistics requests against a single one. Prints FIGURE lines (see scripts/bench).
//
//   tovra-bench-engine-real [podman] [docker]     (both when none is named)
#include "containers/engine/DockerClient.h"
#include "containers/engine/UrlEscaping.h"
#include "support/RealEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace tovra::engine;
using namespace tovra::test;

namespace {

constexpr int listedContainers = 200;
constexpr int rounds = 7;
constexpr int concurrentStats = 100;
const QString benchLabel = QStringLiteral("dev.tovra.bench");

void figure(const QString& name, double value, const char* unit, const char* goal) {
    std::printf("FIGURE %s %.2f %s goal %s\n", qPrintable(name), value, unit, goal);
    std::fflush(stdout);
}

void note(const QString& text) {
    std::fprintf(stderr, "bench-engine-real: %s\n", qPrintable(text));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QList<QJsonObject> benchContainers(EngineScratch& scratch) {
    const QString filter = QStringLiteral(R"({"label":["%1"]})").arg(benchLabel);
    const auto response = scratch.call(
        QStringLiteral("GET"), QStringLiteral("/containers/json?all=1&filters=") + urlQueryEscaped(filter));
    QList<QJsonObject> found;
    for (const QJsonValue& value : QJsonDocument::fromJson(response.body).array())
        found.append(value.toObject());
    return found;
}

// Fills the engine with the containers a busy developer machine shows: compose labels, a published
// port, an environment. Created, not started: the list costs the engine the same, the machine less.
// Removed again at the end, so tests never see them.
bool fillEngine(EngineScratch& scratch, int wanted) {
    const int present = int(benchContainers(scratch).size());
    QStringList names;
    for (int i = present; i < wanted; ++i)
        names.append(scratch.uniqueName(QStringLiteral("tovra-bench")));
    const QString socket = scratch.socketPath();
    // Several creates at once: the engine takes a while per container.
    std::atomic<int> failures = 0;
    QtConcurrent::blockingMap(names, [&](const QString& name) {
        const int index = int(name.section(u'-', -1).toInt());
        const QJsonObject config{
            {QStringLiteral("Image"), RealEngine::image()},
            {QStringLiteral("Cmd"), QJsonArray{QStringLiteral("sleep"), QStringLiteral("3600")}},
            {QStringLiteral("Env"),
             QJsonArray{QStringLiteral("MODE=bench"), QStringLiteral("INDEX=%1").arg(index)}},
            {QStringLiteral("Labels"),
             QJsonObject{
                 {benchLabel, QStringLiteral("1")},
                 {QStringLiteral("com.docker.compose.project"), QStringLiteral("bench%1").arg(index % 20)},
                 {QStringLiteral("com.docker.compose.service"), QStringLiteral("svc%1").arg(index)}}},
            {QStringLiteral("ExposedPorts"), QJsonObject{{QStringLiteral("80/tcp"), QJsonObject{}}}},
        };
        const auto response =
            DockerClient::perform(socket, QStringLiteral("POST"),
                                  QStringLiteral("/containers/create?name=") + urlQueryEscaped(name),
                                  QJsonDocument(config).toJson(QJsonDocument::Compact), 120);
        if (!response.isSuccess()) {
            if (failures++ == 0)
                note(QStringLiteral("creating a container failed: ") + response.errorMessage());
        }
    });
    return failures == 0;
}

void emptyEngine(EngineScratch& scratch) {
    const QList<QJsonObject> containers = benchContainers(scratch);
    QStringList ids;
    for (const QJsonObject& container : containers)
        ids.append(container.value(QStringLiteral("Id")).toString());
    const QString socket = scratch.socketPath();
    QtConcurrent::blockingMap(ids, [&](const QString& id) {
        try {
            DockerClient::perform(socket, QStringLiteral("DELETE"),
                                  QStringLiteral("/containers/%1?force=1").arg(id), std::nullopt, 120);
        } catch (const DockerError&) {
        }
    });
}

// Our side: `count` container-list exchanges one after another, as the window's reload does them.
QCoro::Task<qint64> ourListExchanges(const DockerClient& client, int count) {
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        const auto response = co_await client.request(
            QStringLiteral("GET"), QStringLiteral("/containers/json?all=1"), std::nullopt, 30);
        if (response.status != 200) throw DockerError(response.errorMessage());
        bytes += response.body.size();
    }
    co_return bytes;
}

// The peer: one curl process making the same `count` requests, each on a fresh connection like ours,
// so its start-up is shared by all of them.
bool curlListExchanges(const QString& socket, int count) {
    QStringList arguments{QStringLiteral("-s"),
                          QStringLiteral("-f"),
                          QStringLiteral("--unix-socket"),
                          socket,
                          QStringLiteral("-H"),
                          QStringLiteral("Connection: close")};
    for (int i = 0; i < count; ++i)
        arguments.append(QStringLiteral("http://docker/containers/json?all=1"));
    QProcess curl;
    curl.setStandardOutputFile(QProcess::nullDevice());
    curl.setStandardInputFile(QProcess::nullDevice());
    curl.start(QStringLiteral("curl"), arguments);
    return curl.waitForFinished(120000) && curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
}

bool benchContainerList(const QString& engine, const QString& socket) {
    DockerClient client(socket);
    QElapsedTimer timer;
    timer.start();
    awaitTask(ourListExchanges(client, 3));
    // About a second per side and round: Docker lists 200 containers in ~0.1 s, Podman in ~1.3 s.
    const int requestsPerRound = std::clamp(int(3e9 / double(timer.nsecsElapsed())), 2, 10);
    if (!curlListExchanges(socket, 3)) {
        note(QStringLiteral("curl failed against %1").arg(socket));
        return false;
    }
    std::vector<double> ratios, ourTimes, peerTimes;
    qint64 bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which side goes first evens out a machine that speeds up or slows down.
        double ours = 0, peer = 0;
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (side == 0) == (round % 2 == 0);
            timer.start();
            if (oursNow) {
                bytes = awaitTask(ourListExchanges(client, requestsPerRound)) / requestsPerRound;
                ours = double(timer.nsecsElapsed());
            } else {
                if (!curlListExchanges(socket, requestsPerRound)) return false;
                peer = double(timer.nsecsElapsed());
            }
        }
        ratios.push_back(ours / peer);
        ourTimes.push_back(ours / requestsPerRound);
        peerTimes.push_back(peer / requestsPerRound);
    }
    note(QStringLiteral("%1: list of %2+ containers, %3 bytes: ours %4 ms, curl %5 ms per exchange")
             .arg(engine)
             .arg(listedContainers)
             .arg(bytes)
             .arg(median(ourTimes) / 1e6, 0, 'f', 1)
             .arg(median(peerTimes) / 1e6, 0, 'f', 1));
    figure(QStringLiteral("engine_containers_json_vs_curl_") + engine, median(ratios), "x", "<= 1.0");
    return true;
}

// Returns the body's size, so a caller sees that a record came back.
QCoro::Task<qint64> oneStats(const DockerClient& client, const QString& id) {
    const auto response = co_await client.request(
        QStringLiteral("GET"), QStringLiteral("/containers/%1/stats?stream=false").arg(id), std::nullopt, 10);
    if (response.status != 200) throw DockerError(response.errorMessage());
    co_return response.body.size();
}

// All requests started before the first is awaited: they are in flight together.
QCoro::Task<qint64> manyStats(const DockerClient& client, const QString& id, int count) {
    std::vector<QCoro::Task<qint64>> running;
    running.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        running.push_back(oneStats(client, id));
    qint64 bytes = 0;
    for (auto& task : running)
        bytes += co_await task;
    co_return bytes;
}

QCoro::Task<qint64> serialStats(const DockerClient& client, const QString& id, int count) {
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i)
        bytes += co_await oneStats(client, id);
    co_return bytes;
}

// Docker's one-shot statistics wait about a second for a second sample, so a request costs the engine
// little and 100 of them take as long as one exactly when they run at once. Podman answers in a few
// milliseconds of its own work and serves one container's statistics one request at a time (100 at
// once take 100 times one, from any client), so there the peer is the same 100 one after another.
bool benchConcurrentStats(const QString& engine, EngineScratch& scratch) {
    const QString id = scratch.runSleeper(scratch.uniqueName(QStringLiteral("tovra-bench-stats")));
    DockerClient client(scratch.socketPath());
    const bool engineSerialises = engine == QStringLiteral("podman");
    QElapsedTimer timer;
    awaitTask(oneStats(client, id));
    std::vector<double> ones, manys, serials;
    for (int round = 0; round < 3; ++round) {
        timer.start();
        awaitTask(oneStats(client, id));
        ones.push_back(double(timer.nsecsElapsed()));
        timer.start();
        awaitTask(manyStats(client, id, concurrentStats));
        manys.push_back(double(timer.nsecsElapsed()));
        if (engineSerialises) {
            timer.start();
            awaitTask(serialStats(client, id, concurrentStats));
            serials.push_back(double(timer.nsecsElapsed()));
        }
    }
    const double one = median(ones), many = median(manys);
    note(QStringLiteral("%1: one stats request %2 ms, %3 at once %4 ms (%5x)")
             .arg(engine)
             .arg(one / 1e6, 0, 'f', 1)
             .arg(concurrentStats)
             .arg(many / 1e6, 0, 'f', 1)
             .arg(many / one, 0, 'f', 2));
    if (engineSerialises) {
        const double serial = median(serials);
        note(QStringLiteral("%1: %2 one after another %3 ms")
                 .arg(engine)
                 .arg(concurrentStats)
                 .arg(serial / 1e6, 0, 'f', 1));
        figure(QStringLiteral("engine_stats_%1_concurrent_vs_serial_").arg(concurrentStats) + engine,
               many / serial, "x", "<= 1.0");
    } else {
        figure(QStringLiteral("engine_stats_%1_concurrent_vs_one_").arg(concurrentStats) + engine, many / one,
               "x", "<= 1.3");
    }
    return true;
}

bool benchEngine(const QString& engine) {
    const RealEngine::Start start = RealEngine::start(engine);
    if (start.outcome == RealEngine::Outcome::unavailable) {
        note(engine + QStringLiteral(" cannot run on this machine, no figures for it: ") + start.message);
        return true;
    }
    if (start.outcome != RealEngine::Outcome::running) {
        note(QStringLiteral("scripts/engine start %1 failed:\n%2").arg(engine, start.message));
        return false;
    }
    // Tests running beside the benchmark must not kill the engine under it.
    const EngineUseLock useLock(start.socketPath, EngineUseLock::Mode::shared);
    EngineScratch scratch(start.socketPath);
    bool ok = false;
    try {
        QElapsedTimer timer;
        timer.start();
        if (!fillEngine(scratch, listedContainers)) {
            emptyEngine(scratch);
            return false;
        }
        note(QStringLiteral("%1: %2 containers made in %3 s")
                 .arg(engine)
                 .arg(listedContainers)
                 .arg(double(timer.elapsed()) / 1000, 0, 'f', 1));
        ok = benchContainerList(engine, start.socketPath) && benchConcurrentStats(engine, scratch);
    } catch (const DockerError& error) {
        note(engine + QStringLiteral(": ") + error.message());
    }
    QElapsedTimer timer;
    timer.start();
    emptyEngine(scratch);
    note(QStringLiteral("%1: benchmark containers removed in %2 s")
             .arg(engine)
             .arg(double(timer.elapsed()) / 1000, 0, 'f', 1));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList engines = app.arguments().mid(1);
    if (engines.isEmpty()) engines = {QStringLiteral("podman"), QStringLiteral("docker")};
    bool ok = true;
    for (const QString& engine : std::as_const(engines))
        ok = benchEngine(engine) && ok;
    return ok ? 0 : 1;
}
