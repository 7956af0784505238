#pragma once

#include "DockerStats.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

namespace tovra::engine {

// How statistics are asked for. `waitForSecondSample` ("stream=false") makes the engine take two
// samples a second or two apart before it answers; `oneShot` ("stream=false&one-shot=true", engine
// API 1.41 and later) answers at once with one sample, and CPU use comes from two of our own samples.
enum class StatsMode { waitForSecondSample, oneShot };

// The mode an engine supports, from its API version ("1.41"; an unreadable version gets the old way).
StatsMode statsModeFor(const QString& apiVersion);
// "/containers/<id>/stats?…" for the mode.
QString statsPath(const QString& containerId, StatsMode mode);

// The CPU counters of one sample: the container's total use and the host's, both in nanoseconds.
struct CpuReading {
    double totalUsage = 0;
    double systemUsage = 0;
    double onlineCpus = 1;

    bool operator==(const CpuReading&) const = default;

    // From the "cpu_stats" of a statistics body; none when the counters are missing or zero (an
    // exited container, an engine that leaves them out), which no later sample can be compared with.
    static std::optional<CpuReading> fromJson(const QByteArray& json);
};

// CPU use between two samples of the same container in percent of one CPU, by the same rule the
// engine applies to its own two samples; none when the pair cannot tell (the host counter did not
// move, or the container's went backwards because it restarted).
std::optional<double> cpuPercentBetween(const CpuReading& before, const CpuReading& now);

// The previous sample of every container whose figures are polled one-shot, turning each new body
// into figures: memory at once, CPU from the second sample on. Lives on one thread (the poller's).
class StatsSampler {
public:
    // A container's first sample has no CPU figure; the poller takes its second this long after the
    // first instead of waiting for the next tick, so the figure shows well within the second or two
    // that the engine's own two-sample answer ("stream=false") takes.
    static constexpr int followUpMs = 250;

    // The figures of `json`, a one-shot statistics body of `containerId`; none when the body is not a
    // statistics record. `cpuKnown` is false when there is no usable previous sample yet.
    std::optional<DockerStats> take(const QString& containerId, const QByteArray& json);
    // Forgets the containers not in `ids` (gone, or no longer running).
    void retain(const QSet<QString>& ids);
    void clear() { m_previous.clear(); }
    qsizetype size() const { return m_previous.size(); }

private:
    QHash<QString, CpuReading> m_previous;
};

} // namespace tovra::engine
