#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QtGlobal>
#include <optional>

namespace tovra::engine {

// One-shot resource figures of a container, from "/containers/<id>/stats?stream=false".
struct DockerStats {
    double cpuPercent = 0;  // percent of one CPU; above 100 on several CPUs
    qint64 memoryBytes = 0; // in use, page cache excluded (see pageCache)
    qint64 memoryLimit = 0; // 0 when the engine gives none
    // False when cpuPercent means nothing yet: the first one-shot sample of a container, or a sample
    // that cannot be compared with the one before (see StatsSampler). Show no CPU figure then.
    bool cpuKnown = true;
    // cpuPercent is the average since the container started (its first sample), which includes the
    // runtime's start-up work; a figure between two samples is to follow.
    bool cpuSinceStart = false;

    bool operator==(const DockerStats&) const = default;

    // None when the body is not a JSON object with "cpu_stats" and "precpu_stats" objects (an exited
    // container on Podman answers with an empty body). Never throws.
    static std::optional<DockerStats> fromJson(const QByteArray& json);
    // The memory figures of a single sample ("cpu_stats" is all it needs; "precpu_stats" may be
    // missing), CPU not known. None when the body is not a statistics record. Never throws.
    static std::optional<DockerStats> fromSample(const QByteArray& json);
};

// The page cache inside a "memory_stats.usage" of `usage` bytes, from its "stats" object, as the
// Docker CLI leaves it out of its figure: total_inactive_file on cgroup v1, inactive_file on v2, else
// cache; 0 when the figure is missing or not below the usage.
qint64 pageCache(const QJsonObject& memoryDetail, qint64 usage);

} // namespace tovra::engine
