#pragma once

#include "DockerClient.h"
#include "DockerStats.h"
#include "StatsHistory.h"
#include "StatsSampler.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra::engine {

// The live CPU and memory figures of the running containers: one statistics request per container,
// all at once, at most one poll at a time. Keeps the latest figures per container id.
//
// On engines that answer one-shot, each answer is a single sample and CPU use comes from this and
// the container's previous sample (kept here): a container's first answer brings its memory at once,
// and its CPU too when its start was seen (the average since then); a second poll of just the
// containers without a figure between two samples follows StatsSampler::followUpMs later.
// Other engines take their two samples themselves ("stream=false"), which costs a second or two per
// answer.
class StatsPoller : public QObject {
    Q_OBJECT
public:
    explicit StatsPoller(QObject* parent = nullptr);

    // Starts a poll of these containers; nothing when one is running or there are none to ask.
    void poll(const std::shared_ptr<DockerClient>& client, const QStringList& runningIDs,
              StatsMode mode = StatsMode::waitForSecondSample);
    // The container started (seen in the engine's events): its first sample gets a CPU figure from
    // the time since then.
    void noteStart(const ContainerStart& start) { m_sampler.noteStart(start); }
    // Forgets the figures and samples of every container not in `runningIDs`.
    void retain(const QSet<QString>& runningIDs);
    // Asks every engine in this mode instead of the one poll() is given (benchmarks compare the two).
    void setModeOverride(std::optional<StatsMode> mode) { m_override = mode; }

    const QHash<QString, DockerStats>& stats() const { return m_stats; }
    // Every merged answer of the last StatsRing::windowMs, per container (dropped with retain()).
    const StatsHistory& history() const { return m_history; }
    // The samples of one container up to now, oldest first.
    QList<StatsPoint> historyOf(const QString& id) const { return m_history.points(id, now()); }
    // Milliseconds on a monotonic clock, the time samples are recorded at; tests set their own.
    qint64 now() const;
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    bool inFlight() const { return m_inFlight; }
    // A second sample of the containers still without a current CPU figure is on its way.
    bool followUpPending() const { return m_followUpPending; }
    // Containers whose previous one-shot sample is kept.
    qsizetype sampledCount() const { return m_sampler.size(); }

signals:
    // A poll has merged all its answers.
    void updated();

private:
    struct Poll;
    QCoro::Task<> fetch(std::shared_ptr<DockerClient> client, QString id, std::shared_ptr<Poll> poll);
    void finish(const Poll& poll);

    QHash<QString, DockerStats> m_stats;
    StatsHistory m_history;
    std::function<qint64()> m_clock;
    StatsSampler m_sampler;
    StatsMode m_mode = StatsMode::waitForSecondSample;
    std::optional<StatsMode> m_override;
    bool m_inFlight = false;
    bool m_followUpPending = false;
};

} // namespace tovra::engine
