#pragma once

#include "DockerStats.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <array>

namespace tovra::engine {

// One retained sample of a container: when the poller merged it (milliseconds on a monotonic clock),
// its CPU figure (when it had one) and its memory less page cache.
struct StatsPoint {
    qint64 timeMs = 0;
    double cpuPercent = 0;
    bool cpuKnown = false;
    qint64 memoryBytes = 0;

    bool operator==(const StatsPoint&) const = default;
};

// The last samples of one container in a ring of fixed size: no allocation after the first, and the
// memory a container costs is known whatever it does. A sample less than minimumSpacingMs after the
// one that opened the latest slot replaces it instead of taking a slot, so the ring always spans the
// whole window.
class StatsRing {
public:
    static constexpr qint64 windowMs = 15 * 60 * 1000;
    static constexpr qint64 minimumSpacingMs = 1000;
    static constexpr int capacity = int(windowMs / minimumSpacingMs) + 1;

    void add(const StatsPoint& point);
    // The samples of the last windowMs before nowMs, oldest first.
    QList<StatsPoint> points(qint64 nowMs) const;
    int size() const { return m_size; }

private:
    std::array<StatsPoint, capacity> m_points{};
    int m_first = 0;
    int m_size = 0;
    qint64 m_slotOpenedMs = 0;
};

// Every polled container's ring, by container id.
class StatsHistory {
public:
    void record(const QString& id, const DockerStats& stats, qint64 nowMs);
    QList<StatsPoint> points(const QString& id, qint64 nowMs) const;
    // Forgets the containers not in `ids`.
    void retain(const QSet<QString>& ids);
    qsizetype size() const { return m_rings.size(); }

    // The sum over several containers (a compose project): at each time any of them was sampled,
    // each one's latest sample at or before it (none before its first). CPU is known where every
    // container summed at that time had a figure.
    static QList<StatsPoint> sum(const QList<QList<StatsPoint>>& series);

private:
    QHash<QString, StatsRing> m_rings;
};

} // namespace tovra::engine
