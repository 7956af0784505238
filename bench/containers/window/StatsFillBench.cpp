// From a container's start to its filled CPU and memory cells in the containers window, against the
// real Docker of scripts/engine (the engine whose "stream=false" answer waits for its own second
// sample). The window as it runs (one-shot samples where the engine offers them, the first CPU figure
// from the time since the start event it saw) against the same window asking every engine for
// "stream=false", alternating in one run. The
// cells show the poller's figures for a listed running container, so the wait ends when those hold
// memory and a CPU figure.
//   FIGURE containers_stats_fill_vs_stream_false <ratio> x goal <= 0.3
#include "containers/engine/StatsSampler.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/EngineConnection.h"
#include "containers/engine/StatsPoller.h"
#include "shared/ui/FlippedView.h"
#include "support/RealEngine.h"

#include "BenchLoop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tovra;
using namespace tovra::test;

using tovra::bench::waitFor;
using tovra::bench::median;

namespace {

constexpr int rounds = 5;

void note(const QString& text) {
    std::fprintf(stderr, "bench-containers-fill: %s\n", qPrintable(text));
}

bool listedRunning(const ContainersApp& window, const QString& id) {
    return std::any_of(window.containers().begin(), window.containers().end(), [&](const auto& container) {
        return container.id == id && container.state == "running";
    });
}

// Times from the moment the engine answered the start request: the container has started then, and
// the engine's own start work (runtime, network) before it is no part of either path.
struct Fill {
    double startCallMs = 0; // the start request itself, for the record
    double listedMs = -1;   // to the row listed as running
    double memoryMs = -1;   // to the memory figure
    double bothMs = -1;     // to memory and CPU: negative when they never filled
};

Fill fillTime(ContainersApp& window, EngineScratch& scratch) {
    const QString id = scratch.createContainer(
        scratch.uniqueName(QStringLiteral("tovra-bench-fill")),
        QJsonObject{{QStringLiteral("StopTimeout"), 1},
                    {QStringLiteral("Cmd"), QJsonArray{QStringLiteral("sh"), QStringLiteral("-c"),
                                                       QStringLiteral("while :; do :; done")}}});
    Fill fill;
    QElapsedTimer timer;
    timer.start();
    scratch.startContainer(id);
    fill.startCallMs = double(timer.nsecsElapsed()) / 1e6;
    timer.start();
    const bool filled = waitFor(
        [&] {
            if (!listedRunning(window, id)) return false;
            if (fill.listedMs < 0) fill.listedMs = double(timer.nsecsElapsed()) / 1e6;
            const auto figures = window.statsPoller().stats().constFind(id);
            if (figures == window.statsPoller().stats().cend() || figures->memoryBytes <= 0) return false;
            if (fill.memoryMs < 0) fill.memoryMs = double(timer.nsecsElapsed()) / 1e6;
            return figures->cpuKnown;
        },
        60000);
    if (filled) fill.bothMs = double(timer.nsecsElapsed()) / 1e6;
    scratch.removeContainer(id);
    // The next round starts from a window that has taken the removal in.
    waitFor([&] { return !listedRunning(window, id) && !window.statsPoller().inFlight(); }, 30000);
    return fill;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const RealEngine::Start start = RealEngine::start(QStringLiteral("docker"));
    if (start.outcome == RealEngine::Outcome::unavailable) {
        note(QStringLiteral("Docker cannot run on this machine, no figure: ") + start.message);
        return 0;
    }
    if (start.outcome != RealEngine::Outcome::running) {
        note(QStringLiteral("scripts/engine start docker failed:\n") + start.message);
        return 1;
    }
    const EngineUseLock useLock(start.socketPath, EngineUseLock::Mode::shared);
    QTemporaryDir settings;
    qputenv("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    qputenv("DOCKER_HOST", ("unix://" + start.socketPath).toUtf8());
    EngineScratch scratch(start.socketPath);

    ContainersApp window(Tab::containers);
    window.view()->resize(1000, 700);
    window.view()->show();
    if (!waitFor([&] { return window.connection().isConnected() && !window.connection().isConnecting(); },
                 60000)) {
        note(QStringLiteral("the window did not connect to Docker"));
        return 1;
    }
    const bool oneShot = window.connection().statsMode() == engine::StatsMode::oneShot;
    note(QStringLiteral("the engine offers one-shot statistics: %1").arg(oneShot ? "yes" : "no"));

    std::vector<double> ours, ourMemory, twoSample, ratios;
    try {
        for (int round = 0; round < rounds; ++round) {
            window.statsPoller().setModeOverride(std::nullopt);
            const Fill o = fillTime(window, scratch);
            window.statsPoller().setModeOverride(engine::StatsMode::waitForSecondSample);
            const double s = fillTime(window, scratch).bothMs;
            if (o.bothMs < 0 || s < 0) {
                note(QStringLiteral("the cells did not fill within a minute"));
                return 1;
            }
            note(QStringLiteral(
                     "round %1: start request %2 ms; then listed %3 ms, memory %4 ms, both %5 ms as the "
                     "window runs; both %6 ms with stream=false")
                     .arg(round + 1)
                     .arg(o.startCallMs, 0, 'f', 0)
                     .arg(o.listedMs, 0, 'f', 0)
                     .arg(o.memoryMs, 0, 'f', 0)
                     .arg(o.bothMs, 0, 'f', 0)
                     .arg(s, 0, 'f', 0));
            ours.push_back(o.bothMs);
            ourMemory.push_back(o.memoryMs);
            twoSample.push_back(s);
            ratios.push_back(o.bothMs / s);
        }
    } catch (const engine::DockerError& error) {
        note(error.message());
        return 1;
    }
    note(
        QStringLiteral("start to filled CPU and memory cells: %1 ms as the window runs (memory after %2 ms), "
                       "%3 ms with stream=false")
            .arg(median(ours), 0, 'f', 0)
            .arg(median(ourMemory), 0, 'f', 0)
            .arg(median(twoSample), 0, 'f', 0));
    std::printf("FIGURE containers_stats_fill_vs_stream_false %.2f x goal <= 0.3\n", median(ratios));
    return 0;
}
