#include "StatsPoller.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

namespace tovra::engine {

struct StatsPoller::Poll {
    std::shared_ptr<DockerClient> client;
    StatsMode mode;
    int remaining = 0;
    // One-shot answers that came without a CPU figure, or with the average since the start: a second
    // sample soon gives them a current one.
    QStringList withoutCpu;
};

StatsPoller::StatsPoller(QObject* parent) : QObject(parent) {}

qint64 StatsPoller::now() const {
    if (m_clock) return m_clock();
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

void StatsPoller::poll(const std::shared_ptr<DockerClient>& client, const QStringList& runningIDs,
                       StatsMode mode) {
    if (!client || m_inFlight || runningIDs.isEmpty()) return;
    mode = m_override.value_or(mode);
    // Samples of another kind of answer (another engine) cannot be compared with the coming ones.
    if (mode != m_mode) m_sampler.clearSamples();
    m_mode = mode;
    m_inFlight = true;
    auto poll = std::make_shared<Poll>(Poll{client, mode, int(runningIDs.size()), {}});
    for (const QString& id : runningIDs)
        fetch(client, id, poll);
}

void StatsPoller::retain(const QSet<QString>& runningIDs) {
    for (auto it = m_stats.begin(); it != m_stats.end();)
        it = runningIDs.contains(it.key()) ? std::next(it) : m_stats.erase(it);
    m_sampler.retain(runningIDs);
    m_history.retain(runningIDs);
}

QCoro::Task<> StatsPoller::fetch(std::shared_ptr<DockerClient> client, QString id,
                                 std::shared_ptr<Poll> poll) {
    QPointer<StatsPoller> self(this);
    std::optional<DockerClient::Response> response;
    try {
        // Engine ids are hexadecimal: nothing to escape. A one-shot answer comes at once; the
        // two-sample one takes the engine a second or two.
        response = co_await client->request(QStringLiteral("GET"), statsPath(id, poll->mode),
                                            std::nullopt, 10);
    } catch (...) {
        // Silent: the row keeps its previous figures and the next poll tries again.
    }
    if (!self) co_return;
    if (response && response->isSuccess()) {
        std::optional<DockerStats> result = poll->mode == StatsMode::oneShot
                                                ? m_sampler.take(id, response->body)
                                                : DockerStats::fromJson(response->body);
        if (result) {
            // A sample without CPU keeps the figure already shown, if any, until the next one has it.
            const auto shown = m_stats.constFind(id);
            if (!result->cpuKnown && shown != m_stats.cend() && shown->cpuKnown) {
                result->cpuPercent = shown->cpuPercent;
                result->cpuKnown = true;
            } else if (!result->cpuKnown || result->cpuSinceStart) {
                poll->withoutCpu << id;
            }
            m_stats.insert(id, *result);
            m_history.record(id, *result, now());
        }
    }
    if (--poll->remaining > 0) co_return;
    finish(*poll);
}

void StatsPoller::finish(const Poll& poll) {
    m_inFlight = false;
    emit updated();
    if (poll.mode != StatsMode::oneShot || poll.withoutCpu.isEmpty() || m_followUpPending) return;
    m_followUpPending = true;
    QTimer::singleShot(StatsSampler::followUpMs, this,
                       [this, client = poll.client, ids = poll.withoutCpu, mode = poll.mode] {
                           m_followUpPending = false;
                           // Only those still waiting for their figure and still watched.
                           QStringList waiting;
                           for (const QString& id : ids)
                               if (const auto shown = m_stats.constFind(id);
                                   shown != m_stats.cend() && (!shown->cpuKnown || shown->cpuSinceStart))
                                   waiting << id;
                           this->poll(client, waiting, mode);
                       });
}

} // namespace tovra::engine
