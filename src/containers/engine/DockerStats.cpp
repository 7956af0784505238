/*
 * Turns one engine statistics answer into CPU and memory figures without throwing: a body of the
 * wrong shape gives none, and a missing counter inside a good one counts as 0. Both entry points
 * take memory from memoryOf, which subtracts what pageCache finds. fromJson also derives a CPU
 * percentage from the two samples in the body, while fromSample marks the CPU as not known.
 */
#include "DockerStats.h"

#include "JsonFields.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

// A missing member arrives here as an undefined value, so it reads as 0 like one of the wrong
// type.
double number(const QJsonValue& value) {
    return value.isDouble() ? value.toDouble() : 0.0;
}

struct CpuSample {
    double total = 0;
    double system = 0;
};

CpuSample sample(const QJsonObject& stats) {
    return {number(stats.value("cpu_usage"_L1).toObject().value("total_usage"_L1)),
            number(stats.value("system_cpu_usage"_L1))};
}

} // namespace

qint64 pageCache(const QJsonObject& memoryDetail, qint64 usage) {
    // As the Docker CLI counts it: cgroup v1 names the whole hierarchy's inactive page cache
    // total_inactive_file (its inactive_file is the group's own share), cgroup v2 inactive_file;
    // engines of old gave only cache. A figure not below the usage is no page cache of it.
    const auto below = [&](const char* key) -> std::optional<qint64> {
        const std::optional<qint64> bytes = json::exactInteger(memoryDetail.value(QLatin1String(key)));
        if (bytes && *bytes >= 0 && *bytes < usage) return bytes;
        return std::nullopt;
    };
    // A v1 figure that fails the test in below falls through to inactive_file; cache is read only
    // when neither name is present.
    if (const auto v1 = below("total_inactive_file")) return *v1;
    if (memoryDetail.contains("total_inactive_file"_L1) || memoryDetail.contains("inactive_file"_L1))
        return below("inactive_file").value_or(0);
    return below("cache").value_or(0);
}

namespace {

DockerStats memoryOf(const QJsonObject& root) {
    DockerStats stats;
    const QJsonObject memory = root.value("memory_stats"_L1).toObject();
    const qint64 usage = json::exactInteger(memory.value("usage"_L1)).value_or(0);
    const QJsonObject memoryDetail = memory.value("stats"_L1).toObject();
    // With usage 500 and inactive_file 120 this gives 380; the floor of 0 matters when the engine
    // reports a negative usage.
    stats.memoryBytes = std::max<qint64>(usage - pageCache(memoryDetail, usage), 0);
    stats.memoryLimit = json::exactInteger(memory.value("limit"_L1)).value_or(0);
    return stats;
}

} // namespace

std::optional<DockerStats> DockerStats::fromJson(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject()) return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue cpuStats = root.value("cpu_stats"_L1);
    const QJsonValue precpuStats = root.value("precpu_stats"_L1);
    if (!cpuStats.isObject() || !precpuStats.isObject()) return std::nullopt;

    const CpuSample now = sample(cpuStats.toObject());
    const CpuSample before = sample(precpuStats.toObject());
    const QJsonValue online = cpuStats.toObject().value("online_cpus"_L1);
    // Without online_cpus the share is scaled as for one CPU.
    const double cpus = online.isDouble() ? online.toDouble() : 1.0;

    DockerStats stats = memoryOf(root);
    const double cpuDelta = now.total - before.total;
    const double systemDelta = now.system - before.system;
    // The container's share of the system's CPU time, scaled by the CPU count: deltas of 200 and
    // 1000 on 4 CPUs give 80. Requiring both to be positive avoids a division by zero and leaves 0
    // when a counter stood still or went back.
    if (cpuDelta > 0 && systemDelta > 0) stats.cpuPercent = cpuDelta / systemDelta * cpus * 100.0;
    return stats;
}

std::optional<DockerStats> DockerStats::fromSample(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject() || !document.object().value("cpu_stats"_L1).isObject()) return std::nullopt;
    DockerStats stats = memoryOf(document.object());
    stats.cpuKnown = false;
    return stats;
}

} // namespace tovra::engine
