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

// A container's start as its event reports it, on the engine's clock.
struct ContainerStart {
    QString id;
    qint64 timeNano = 0;

    bool operator==(const ContainerStart&) const = default;

    // From one line of the event stream; none for any other event or a line that is not one.
    static std::optional<ContainerStart> fromEvent(const QByteArray& line);
};

// The time a statistics body's sample was taken ("read", RFC 3339 with up to nine fraction digits)
// in nanoseconds since the epoch; none when missing or unreadable.
std::optional<qint64> sampleTimeNano(const QByteArray& json);

// CPU use between two samples of the same container in percent of one CPU, by the same rule the
// engine applies to its own two samples; none when the pair cannot tell (the host counter did not
// move, or the container's went backwards because it restarted).
std::optional<double> cpuPercentBetween(const CpuReading& before, const CpuReading& now);

// CPU use since the container started, from its first sample: its counter began at zero with the
// start (a new cgroup on every start), and the host's CPU time advanced by the elapsed time on each
// online CPU. None when the sample is less than minimumSinceStartMs after the start (or before it).
std::optional<double> cpuPercentSinceStart(const CpuReading& now, qint64 startNano, qint64 readNano);

// The previous sample of every container whose figures are polled one-shot, turning each new body
// into figures: memory at once, CPU from the second sample on, or from the first when the container's
// start was seen. Lives on one thread (the poller's).
class StatsSampler {
public:
    // The runtime's own start-up work (about 70 ms of CPU on Docker and Podman) is counted in the
    // container's cgroup before its process runs; over a shorter interval than this it would show an
    // idle container as busy. The window's first sample comes about 300 ms after the start event (the
    // reload's debounce), so a longer wait would only delay the figure.
    static constexpr qint64 minimumSinceStartMs = 250;

    // A container's first sample has no CPU figure; the poller takes its second this long after the
    // first instead of waiting for the next tick, so the figure shows well within the second or two
    // that the engine's own two-sample answer ("stream=false") takes.
    static constexpr int followUpMs = 250;

    // The figures of `json`, a one-shot statistics body of `containerId`; none when the body is not a
    // statistics record. `cpuKnown` is false when there is no usable previous sample yet.
    std::optional<DockerStats> take(const QString& containerId, const QByteArray& json);
    // The container started (again): its counters began at zero then, so its next sample is
    // compared with the start and no earlier sample.
    void noteStart(const ContainerStart& start);
    // Forgets the containers not in `ids` (gone, or no longer running). A start not yet listed
    // survives the first such call: its list may have been asked for before the container started.
    void retain(const QSet<QString>& ids);
    // Forgets the kept samples, not the starts: those came from the engine's events, not from answers
    // of a kind the coming ones cannot be compared with.
    void clearSamples() { m_previous.clear(); }
    qsizetype size() const { return m_previous.size(); }
    qsizetype startsKept() const { return m_starts.size(); }

private:
    struct Start {
        qint64 timeNano = 0;
        bool listed = false;
        bool missedOnce = false;
    };
    QHash<QString, CpuReading> m_previous;
    QHash<QString, Start> m_starts;
};

} // namespace tovra::engine
