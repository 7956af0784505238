// The engine client against an engine reached over SSH (scripts/sshd in front of scripts/engine), and
// one-shot statistics against the engine's own two-sample answer. Each figure is a ratio measured in
// this run:
//   engine_ssh_list_vs_cli_<engine>   container list through our tunnel vs `docker -H ssh://… ps -a
//                                     --no-trunc` (the CLI dials a new SSH session per command)
//   engine_ssh_vs_local_<engine>      the same list through the tunnel vs on the engine's own socket,
//                                     single exchanges in turn, medians
//   engine_ssh_vs_local_stocked_<engine>   the same with 40 containers of ours more in the engine (an
//                                     answer of several SSH packets)
// Noted, no figure: from a container's start to CPU and memory figures with the client's samples
// alone (one-shot, a second sample StatsSampler::followUpMs later) vs one "stream=false" answer. The
// window's figure, which also uses the start it sees in the events, is bench/containers/window's.
//
//   tovra-bench-engine-ssh [podman] [docker]     (both when none is named)
#include "containers/engine/DockerClient.h"
#include "containers/engine/SSHTunnel.h"
#include "containers/engine/StatsSampler.h"
#include "support/RealEngine.h"
#include "support/RemoteEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tovra::engine;
using namespace tovra::test;

namespace {

constexpr int rounds = 5;
constexpr int listsPerRound = 11;
constexpr int stockedContainers = 40;

void figure(const QString& name, double value, const char* unit, const char* goal) {
    std::printf("FIGURE %s %.2f %s goal %s\n", qPrintable(name), value, unit, goal);
    std::fflush(stdout);
}

void note(const QString& text) {
    std::fprintf(stderr, "bench-engine-ssh: %s\n", qPrintable(text));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QCoro::Task<int> lists(const DockerClient& client, int count) {
    for (int i = 0; i < count; ++i) {
        const auto response = co_await client.request(
            QStringLiteral("GET"), QStringLiteral("/containers/json?all=1"), std::nullopt, 30);
        if (response.status != 200) throw DockerError(response.errorMessage());
    }
    co_return count;
}

double timeOurs(const DockerClient& client, int count) {
    QElapsedTimer timer;
    timer.start();
    awaitTask(lists(client, count));
    return double(timer.nsecsElapsed()) / count;
}

// Our list over the tunnel and on the engine's own socket, one exchange each in turn so that both
// meet the same moments of a shared machine; the median of each side's single exchanges.
std::pair<double, double> alternating(const DockerClient& overSsh, const DockerClient& local, int pairs) {
    std::vector<double> ssh, direct;
    for (int i = 0; i < pairs; ++i) {
        ssh.push_back(timeOurs(overSsh, 1));
        direct.push_back(timeOurs(local, 1));
    }
    return {median(ssh), median(direct)};
}

// The CLI as a user runs it: one process per listing, each dialling the engine over SSH.
double timeCli(const QString& url, int count, bool* ok) {
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        QProcess cli;
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(DockerClient::cliPath(), {QStringLiteral("-H"), url, QStringLiteral("ps"),
                                            QStringLiteral("-a"), QStringLiteral("--no-trunc")});
        if (!cli.waitForFinished(120000) || cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
            note(QStringLiteral("docker -H %1 ps failed: %2")
                     .arg(url, QString::fromUtf8(cli.readAllStandardError())));
            *ok = false;
            return 0;
        }
    }
    return double(timer.nsecsElapsed()) / count;
}

// Compose-style labels as real projects carry them, so each container is a realistic share of the list.
QJsonObject composeLabels(int index) {
    const QString project = QStringLiteral("bench-project-%1").arg(index / 8);
    const QString service = QStringLiteral("service-%1").arg(index % 8);
    return QJsonObject{
        {QStringLiteral("com.docker.compose.project"), project},
        {QStringLiteral("com.docker.compose.service"), service},
        {QStringLiteral("com.docker.compose.container-number"), QStringLiteral("1")},
        {QStringLiteral("com.docker.compose.oneoff"), QStringLiteral("False")},
        {QStringLiteral("com.docker.compose.version"), QStringLiteral("2.24.6")},
        {QStringLiteral("com.docker.compose.config-hash"), QString(64, u'a')},
        {QStringLiteral("com.docker.compose.project.working_dir"), QStringLiteral("/home/dev/") + project},
        {QStringLiteral("com.docker.compose.project.config_files"),
         QStringLiteral("/home/dev/") + project + QStringLiteral("/compose.yaml")},
        {QStringLiteral("com.docker.compose.depends_on"), QString()}};
}

bool benchList(const QString& engine, const QString& localSocket, const RemoteEngine& remote,
               EngineScratch& scratch) {
    SSHTunnel tunnel(*EngineEndpoint::fromSshUrl(remote.url));
    QElapsedTimer timer;
    timer.start();
    tunnel.start();
    while (tunnel.state() == SSHTunnel::State::probing || tunnel.state() == SSHTunnel::State::connecting)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (!tunnel.isReady()) {
        note(engine + QStringLiteral(": the tunnel failed: ") + tunnel.errorText());
        return false;
    }
    note(QStringLiteral("%1: tunnel up in %2 ms").arg(engine).arg(timer.elapsed()));
    // As the window uses a tunnel: GETs over kept-alive connections.
    const DockerClient overSsh(tunnel.localSocketPath(), DockerClient::Reuse::keepAlive);
    const DockerClient local(localSocket);
    timeOurs(overSsh, 2);
    timeOurs(local, 2);
    bool ok = true;
    std::vector<double> vsCli, vsLocal, ours, cli, direct;
    for (int round = 0; round < rounds && ok; ++round) {
        const double c = timeCli(remote.url, 2, &ok);
        // The CLI's processes and SSH session are gone before ours are timed.
        timeOurs(overSsh, 1);
        timeOurs(local, 1);
        const auto [o, l] = alternating(overSsh, local, listsPerRound);
        ours.push_back(o);
        direct.push_back(l);
        cli.push_back(c);
        vsCli.push_back(o / c);
        vsLocal.push_back(o / l);
    }
    if (!ok) return false;
    const qsizetype listed =
        awaitTask(overSsh.request(QStringLiteral("GET"), QStringLiteral("/containers/json?all=1"),
                                  std::nullopt, 30))
            .body.size();
    note(QStringLiteral(
             "%1: container list (%2 bytes) over ssh %3 ms, locally %4 ms, docker -H ssh:// ps %5 ms")
             .arg(engine)
             .arg(listed)
             .arg(median(ours) / 1e6, 0, 'f', 2)
             .arg(median(direct) / 1e6, 0, 'f', 2)
             .arg(median(cli) / 1e6, 0, 'f', 1));
    figure(QStringLiteral("engine_ssh_list_vs_cli_") + engine, median(vsCli), "x", "<= 0.5");
    figure(QStringLiteral("engine_ssh_vs_local_") + engine, median(vsLocal), "x", "<= 1.5");

    // An engine holding a project's worth of containers more: an answer of tens of kilobytes that
    // spans several SSH packets, where a connection with Nagle's algorithm on waits for ACKs.
    for (int i = 0; i < stockedContainers; ++i)
        scratch.createContainer(scratch.uniqueName(QStringLiteral("tovra-bench-ssh")),
                                QJsonObject{{QStringLiteral("Labels"), composeLabels(i)}});
    timeOurs(overSsh, 2);
    timeOurs(local, 2);
    std::vector<double> stockedRatios, stockedSsh, stockedLocal;
    for (int round = 0; round < rounds; ++round) {
        const auto [o, l] = alternating(overSsh, local, listsPerRound);
        stockedSsh.push_back(o);
        stockedLocal.push_back(l);
        stockedRatios.push_back(o / l);
    }
    const qsizetype stockedBytes =
        awaitTask(overSsh.request(QStringLiteral("GET"), QStringLiteral("/containers/json?all=1"),
                                  std::nullopt, 30))
            .body.size();
    note(QStringLiteral("%1: with %2 more containers the list (%3 bytes) takes %4 ms over ssh, %5 ms locally")
             .arg(engine)
             .arg(stockedContainers)
             .arg(stockedBytes)
             .arg(median(stockedSsh) / 1e6, 0, 'f', 2)
             .arg(median(stockedLocal) / 1e6, 0, 'f', 2));
    figure(QStringLiteral("engine_ssh_vs_local_stocked_") + engine, median(stockedRatios), "x", "<= 1.5");
    return true;
}

DockerClient::Response statsOnce(const DockerClient& client, const QString& id, StatsMode mode) {
    const auto response =
        awaitTask(client.request(QStringLiteral("GET"), statsPath(id, mode), std::nullopt, 10));
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    return response;
}

// From the start request's answer to a record with memory and a CPU figure.
double fillTime(EngineScratch& scratch, const DockerClient& client, StatsMode mode) {
    const QString id = scratch.createContainer(
        scratch.uniqueName(QStringLiteral("tovra-bench-fill")),
        QJsonObject{{QStringLiteral("Cmd"), QJsonArray{QStringLiteral("sh"), QStringLiteral("-c"),
                                                       QStringLiteral("while :; do :; done")}}});
    scratch.startContainer(id);
    QElapsedTimer timer;
    timer.start();
    if (mode == StatsMode::oneShot) {
        StatsSampler sampler;
        std::optional<DockerStats> stats = sampler.take(id, statsOnce(client, id, mode).body);
        while (!stats || !stats->cpuKnown) {
            QThread::msleep(StatsSampler::followUpMs);
            stats = sampler.take(id, statsOnce(client, id, mode).body);
        }
    } else {
        const auto stats = DockerStats::fromJson(statsOnce(client, id, mode).body);
        if (!stats) throw DockerError(QStringLiteral("no statistics record"));
    }
    const double elapsed = double(timer.nsecsElapsed());
    scratch.removeContainer(id);
    return elapsed;
}

bool benchStatsFill(const QString& engine, EngineScratch& scratch) {
    const DockerClient client(scratch.socketPath());
    std::vector<double> ratios, oneShot, twoSample;
    for (int round = 0; round < 3; ++round) {
        const double o = fillTime(scratch, client, StatsMode::oneShot);
        const double s = fillTime(scratch, client, StatsMode::waitForSecondSample);
        oneShot.push_back(o);
        twoSample.push_back(s);
        ratios.push_back(o / s);
    }
    note(QStringLiteral("%1: start to CPU and memory: one-shot %2 ms, stream=false %3 ms")
             .arg(engine)
             .arg(median(oneShot) / 1e6, 0, 'f', 0)
             .arg(median(twoSample) / 1e6, 0, 'f', 0));
    note(
        QStringLiteral("%1: samples alone vs stream=false: ratio %2%3")
            .arg(engine)
            .arg(median(ratios), 0, 'f', 2)
            .arg(engine == QStringLiteral("docker")
                     ? QString()
                     : QStringLiteral(" (its stream=false answers at once, with zeroed previous counters)")));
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
    QString message;
    const auto remote = RemoteEngine::start(engine, &message);
    if (!remote) {
        note(QStringLiteral("scripts/sshd start failed:\n") + message);
        return false;
    }
    // Our tunnel and the CLI both find the throwaway key through this ssh.
    qputenv("PATH", (remote->sshBin + u':' + qEnvironmentVariable("PATH")).toUtf8());
    const EngineUseLock useLock(start.socketPath, EngineUseLock::Mode::shared);
    EngineScratch scratch(start.socketPath);
    try {
        return benchList(engine, start.socketPath, *remote, scratch) && benchStatsFill(engine, scratch);
    } catch (const DockerError& error) {
        note(engine + QStringLiteral(": ") + error.message());
        return false;
    }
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
