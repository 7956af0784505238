/*
 * Keeps recent samples per container in rings and reads them back as time series. Recording
 * creates a container's ring on first use, and age is checked only on reading, so old samples stay
 * until overwritten. Summing relies on the rising times that the rings keep.
 */
#include "StatsHistory.h"

#include <algorithm>

namespace tovra::engine {

void StatsRing::add(const StatsPoint& point) {
    if (m_size > 0) {
        StatsPoint& last = m_points[(m_first + m_size - 1) % capacity];
        // A follow-up sample soon after the one that opened the latest slot, or a clock that went
        // back: the newer figures stand in that slot. Measured from the slot's opening, so a steady
        // stream of close samples still opens a new slot every minimumSpacingMs.
        if (point.timeMs - m_slotOpenedMs < minimumSpacingMs) {
            // With a slot opened at 1000, a sample at 1800 replaces it and one at 2100 opens the
            // next. Keeping the later time means a clock that went back can't put the slots out of
            // order.
            const qint64 time = std::max(last.timeMs, point.timeMs);
            last = point;
            last.timeMs = time;
            return;
        }
    }
    m_slotOpenedMs = point.timeMs;
    if (m_size < capacity) {
        m_points[(m_first + m_size) % capacity] = point;
        ++m_size;
    } else {
        // The ring is full: the oldest slot takes the new sample, and moving m_first on makes that
        // slot the newest.
        m_points[m_first] = point;
        m_first = (m_first + 1) % capacity;
    }
}

QList<StatsPoint> StatsRing::points(qint64 nowMs) const {
    QList<StatsPoint> list;
    list.reserve(m_size);
    for (int i = 0; i < m_size; ++i) {
        const StatsPoint& point = m_points[(m_first + i) % capacity];
        // A sample exactly windowMs old still counts, which is why capacity has one slot more than
        // 900.
        if (nowMs - point.timeMs <= windowMs) list.append(point);
    }
    return list;
}

void StatsHistory::record(const QString& id, const DockerStats& stats, qint64 nowMs) {
    m_rings[id].add({nowMs, stats.cpuPercent, stats.cpuKnown, stats.memoryBytes});
}

QList<StatsPoint> StatsHistory::points(const QString& id, qint64 nowMs) const {
    const auto found = m_rings.constFind(id);
    return found == m_rings.cend() ? QList<StatsPoint>() : found->points(nowMs);
}

void StatsHistory::retain(const QSet<QString>& ids) {
    for (auto it = m_rings.begin(); it != m_rings.end();)
        it = ids.contains(it.key()) ? std::next(it) : m_rings.erase(it);
}

QList<StatsPoint> StatsHistory::sum(const QList<QList<StatsPoint>>& series) {
    QList<qint64> times;
    for (const QList<StatsPoint>& points : series)
        for (const StatsPoint& point : points)
            times.append(point.timeMs);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    // One cursor per series, moving only forward, so each list must be sorted by time. With A at
    // 10% from 1000 and 20% from 3000, and B at 5% from 2000, the totals are 10, 15 and 25.
    std::vector<qsizetype> next(std::size_t(series.size()), 0);
    QList<StatsPoint> total;
    total.reserve(times.size());
    for (const qint64 time : times) {
        StatsPoint point{time, 0, true, 0};
        for (qsizetype s = 0; s < series.size(); ++s) {
            const QList<StatsPoint>& points = series[s];
            qsizetype& i = next[std::size_t(s)];
            while (i < points.size() && points[i].timeMs <= time)
                ++i;
            if (i == 0) continue; // not sampled yet
            const StatsPoint& latest = points[i - 1];
            point.cpuPercent += latest.cpuPercent;
            point.cpuKnown = point.cpuKnown && latest.cpuKnown;
            point.memoryBytes += latest.memoryBytes;
        }
        total.append(point);
    }
    return total;
}

} // namespace tovra::engine
