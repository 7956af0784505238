#include "ContainerStats.h"

#include "Invocation.h"
#include "Output.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerError.h"
#include "containers/engine/StatsPoller.h"
#include "containers/engine/UrlEscaping.h"
#include "shared/core/ByteCountFormatter.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tovra::cli::ContainerStats {

using engine::DockerClient;
using engine::DockerContainer;
using engine::DockerError;
using engine::DockerStats;
using engine::StatsPoller;

namespace {

// The window's figures change every few seconds; a terminal gets them once a second.
constexpr int sampleIntervalMs = 1000;
// A container whose CPU counters never give a figure (an engine that leaves them out) is shown
// without one after this many answers rather than waited for.
constexpr int maximumPassesPerSample = 4;

struct Target {
    QString id;
    QString name;
    QString project;
};

// SIGINT and SIGTERM end the stream cleanly: the handler only writes to a pipe the event loop
// watches, so every output line already started is finished and flushed.
class StopSignals {
public:
    StopSignals() {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction action {};
        action.sa_handler = [](int) { (void)!::write(s_pipe[1], "x", 1); };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_oldInt);
        ::sigaction(SIGTERM, &action, &m_oldTerm);
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char bytes[16];
            while (::read(s_pipe[0], bytes, sizeof bytes) > 0) {
            }
            m_stopped = true;
            if (m_loop) m_loop->quit();
        });
    }
    ~StopSignals() {
        if (!m_notifier) return;
        ::sigaction(SIGINT, &m_oldInt, nullptr);
        ::sigaction(SIGTERM, &m_oldTerm, nullptr);
        m_notifier.reset();
        ::close(s_pipe[0]);
        ::close(s_pipe[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool stopped() const { return m_stopped; }
    // Runs `loop` until it quits or a signal arrives.
    void exec(QEventLoop& loop) {
        if (m_stopped) return;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }

private:
    static inline int s_pipe[2] = {-1, -1};
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
    std::unique_ptr<QSocketNotifier> m_notifier;
    QEventLoop* m_loop = nullptr;
    bool m_stopped = false;
};

// How the engine is asked for statistics, from the API version its ping names.
engine::StatsMode statsMode(const EngineTarget& engine) {
    QHash<QString, QString> headers;
    const DockerClient::Response response =
        DockerClient::perform(engine.client().socketPath(), QStringLiteral("GET"), QStringLiteral("/_ping"), std::nullopt, 10.0,
                              nullptr, {}, &headers, engine.client().reuse());
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    return engine::statsModeFor(headers.value(QStringLiteral("api-version")));
}

// The containers NAMEs name, in the order given; the first unknown one throws with the engine's words.
QList<Target> namedTargets(const EngineTarget& engine, const QStringList& names) {
    QList<Target> targets;
    for (const QString& name : names) {
        QByteArray body;
        try {
            body = engine.get(QStringLiteral("/containers/") + engine::urlPathSegment(name) + QStringLiteral("/json"));
        } catch (const DockerError& error) {
            throw DockerError(name + QStringLiteral(": ") + error.message());
        }
        const QJsonObject inspect = QJsonDocument::fromJson(body).object();
        QString shown = inspect.value(QStringLiteral("Name")).toString();
        if (shown.startsWith(QLatin1Char('/'))) shown.remove(0, 1);
        const QString project = inspect.value(QStringLiteral("Config"))
                                    .toObject()
                                    .value(QStringLiteral("Labels"))
                                    .toObject()
                                    .value(QStringLiteral("com.docker.compose.project"))
                                    .toString();
        targets.append({inspect.value(QStringLiteral("Id")).toString(), shown.isEmpty() ? name : shown, project});
    }
    return targets;
}

// The running containers, by project then name as the window groups them.
QList<Target> runningTargets(const EngineTarget& engine) {
    QList<DockerContainer> containers = DockerContainer::listFromJson(engine.get(QStringLiteral("/containers/json")));
    std::sort(containers.begin(), containers.end(), [](const DockerContainer& a, const DockerContainer& b) {
        const QString pa = a.composeProject().value_or(QString()), pb = b.composeProject().value_or(QString());
        if (pa != pb) return pa < pb;
        return a.nameView() < b.nameView();
    });
    QList<Target> targets;
    for (const DockerContainer& container : containers)
        if (container.state == QLatin1String("running"))
            targets.append({container.id, container.name(), container.composeProject().value_or(QString())});
    return targets;
}

// One sample of every target through the window's poller: its answer, and on one-shot engines the
// second answer that gives a first sample its CPU figure.
void sample(StatsPoller& poller, const std::shared_ptr<DockerClient>& client, engine::StatsMode mode,
            const QList<Target>& targets, StopSignals& stop) {
    QStringList ids;
    QSet<QString> idSet;
    for (const Target& target : targets) {
        ids << target.id;
        idSet.insert(target.id);
    }
    poller.retain(idSet);
    if (ids.isEmpty()) return;
    QEventLoop loop;
    int passes = 0;
    const QMetaObject::Connection connection = QObject::connect(&poller, &StatsPoller::updated, &loop, [&] {
        ++passes;
        // The poller decides on its follow-up after telling of the answers: look once it has.
        QTimer::singleShot(0, &loop, [&] {
            if (poller.inFlight()) return;
            if (!poller.followUpPending() || passes >= maximumPassesPerSample) loop.quit();
        });
    });
    poller.poll(client, ids, mode);
    if (poller.inFlight()) stop.exec(loop);
    QObject::disconnect(connection);
}

QJsonValue orNull(bool known, double value) {
    return known ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

void print(const Invocation& invocation, const QList<Target>& targets, const QHash<QString, DockerStats>& stats,
           bool redraw, bool separate) {
    if (invocation.json()) {
        for (const Target& target : targets) {
            const auto found = stats.constFind(target.id);
            const bool has = found != stats.cend();
            Output::json({{QStringLiteral("id"), target.id},
                          {QStringLiteral("name"), target.name},
                          {QStringLiteral("project"), target.project},
                          {QStringLiteral("cpuPercent"), orNull(has && found->cpuKnown, has ? found->cpuPercent : 0)},
                          {QStringLiteral("memoryBytes"), orNull(has, has ? double(found->memoryBytes) : 0)},
                          {QStringLiteral("memoryLimit"), orNull(has && found->memoryLimit > 0, has ? double(found->memoryLimit) : 0)}});
        }
    } else if (invocation.quiet()) {
        for (const Target& target : targets) Output::line(target.name);
    } else {
        // Home and clear: the table is drawn again where it stood.
        if (redraw) Output::out(QStringLiteral("\x1b[H\x1b[2J"));
        else if (separate) Output::line({});
        Output::Table table({QStringLiteral("NAME"), QStringLiteral("PROJECT"), QStringLiteral("CPU %"),
                             QStringLiteral("MEMORY USED / LIMIT")});
        for (const Target& target : targets) {
            const auto found = stats.constFind(target.id);
            QString cpu = QStringLiteral("-"), memory = QStringLiteral("-");
            if (found != stats.cend()) {
                // A first sample has memory but no CPU figure yet, as the window shows it.
                cpu = found->cpuKnown ? QString::asprintf("%.1f%%", found->cpuPercent) : QStringLiteral("\u2026");
                memory = ByteCountFormatter::string(found->memoryBytes);
                if (found->memoryLimit >= 1) memory += QStringLiteral(" / ") + ByteCountFormatter::string(found->memoryLimit);
            }
            table.add({target.name, target.project.isEmpty() ? QStringLiteral("-") : target.project, cpu, memory});
        }
        table.print();
    }
    std::fflush(stdout);
}

// The retained samples of `target`, oldest first: the time each was taken (this machine's clock), CPU
// and memory less page cache, as the window's sparkline draws them.
void printHistory(const Invocation& invocation, const Target& target, const StatsPoller& poller) {
    const QList<engine::StatsPoint> points = poller.historyOf(target.id);
    const qint64 wallNow = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = poller.now();
    const auto when = [&](const engine::StatsPoint& point) {
        return QDateTime::fromMSecsSinceEpoch(wallNow - (now - point.timeMs));
    };
    if (invocation.json()) {
        for (const engine::StatsPoint& point : points)
            Output::json({{QStringLiteral("name"), target.name},
                          {QStringLiteral("time"), when(point).toUTC().toString(Qt::ISODateWithMs)},
                          {QStringLiteral("cpuPercent"), orNull(point.cpuKnown, point.cpuPercent)},
                          {QStringLiteral("memoryBytes"), double(point.memoryBytes)}});
    } else if (!invocation.quiet()) {
        Output::Table table({QStringLiteral("TIME"), QStringLiteral("CPU %"), QStringLiteral("MEMORY")});
        for (const engine::StatsPoint& point : points)
            table.add({when(point).toString(QStringLiteral("HH:mm:ss")),
                       point.cpuKnown ? QString::asprintf("%.1f%%", point.cpuPercent) : QStringLiteral("\u2026"),
                       ByteCountFormatter::string(point.memoryBytes)});
        table.print();
    }
    std::fflush(stdout);
}

// --history NAME: samples once a second for --for SECONDS (until Ctrl+C without it), then prints what
// the poller kept, which is what the window's row would draw after as long.
int history(const EngineTarget& engine, const Invocation& invocation) {
    if (invocation.arguments.size() != 1) throw UsageError(QStringLiteral("--history takes exactly one NAME"));
    if (invocation.isSet(QStringLiteral("no-stream"))) throw UsageError(QStringLiteral("--history samples for a while: leave out --no-stream"));
    std::optional<qint64> forMs;
    if (invocation.isSet(QStringLiteral("for"))) {
        bool ok = false;
        const double seconds = invocation.value(QStringLiteral("for")).toDouble(&ok);
        if (!ok || seconds <= 0 || seconds > double(engine::StatsRing::windowMs) / 1000)
            throw UsageError(QStringLiteral("--for takes a number of seconds up to 900"));
        forMs = qint64(seconds * 1000);
    }
    const QList<Target> targets = namedTargets(engine, invocation.arguments);
    const engine::StatsMode mode = statsMode(engine);
    StopSignals stop;
    StatsPoller poller;
    QElapsedTimer total;
    total.start();
    while (!stop.stopped()) {
        QElapsedTimer started;
        started.start();
        sample(poller, engine.sharedClient(), mode, targets, stop);
        if (stop.stopped() || (forMs && total.elapsed() >= *forMs)) break;
        qint64 rest = sampleIntervalMs - started.elapsed();
        if (forMs) rest = std::min(rest, *forMs - total.elapsed());
        if (rest > 0) {
            QEventLoop wait;
            QTimer::singleShot(int(rest), &wait, &QEventLoop::quit);
            stop.exec(wait);
        }
        if (forMs && total.elapsed() >= *forMs) break;
    }
    printHistory(invocation, targets.first(), poller);
    return 0;
}

} // namespace

int run(const EngineTarget& engine, const Invocation& invocation) {
    if (invocation.isSet(QStringLiteral("history"))) return history(engine, invocation);
    if (invocation.isSet(QStringLiteral("for"))) throw UsageError(QStringLiteral("--for goes with --history"));
    const bool stream = !invocation.isSet(QStringLiteral("no-stream"));
    const QStringList names = invocation.arguments;
    QList<Target> targets = names.isEmpty() ? runningTargets(engine) : namedTargets(engine, names);
    const engine::StatsMode mode = statsMode(engine);
    StopSignals stop;
    StatsPoller poller;
    const bool redraw = stream && Output::stdoutIsTerminal() && !invocation.json() && !invocation.quiet();
    for (int round = 0;; ++round) {
        QElapsedTimer started;
        started.start();
        if (round > 0 && names.isEmpty()) targets = runningTargets(engine);
        sample(poller, engine.sharedClient(), mode, targets, stop);
        if (stop.stopped()) return 0;
        print(invocation, targets, poller.stats(), redraw, round > 0);
        // Nothing reads what a stream writes any more: main says so and ends with status 1.
        if (!stream || Output::stdoutFailed()) return 0;
        const qint64 rest = sampleIntervalMs - started.elapsed();
        if (rest > 0) {
            QEventLoop wait;
            QTimer::singleShot(int(rest), &wait, &QEventLoop::quit);
            stop.exec(wait);
        }
        if (stop.stopped()) return 0;
    }
}

} // namespace tovra::cli::ContainerStats
