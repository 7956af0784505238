/*
 * Reads one statistics answer into memory and CPU figures without throwing. Both entry points take
 * memory from memoryOf; fromJson also derives CPU use from the two samples inside the answer,
 * while fromSample marks the CPU figure as unknown. Missing or mistyped numbers count as 0 instead
 * of failing the record.
 */
#include "DockerStats.h"

#include "JsonFields.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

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

DockerStats memoryOf(const QJsonObject& root) {
    DockerStats stats;
    const QJsonObject memory = root.value("memory_stats"_L1).toObject();
    const qint64 usage = json::exactInteger(memory.value("usage"_L1)).value_or(0);
    const QJsonObject memoryDetail = memory.value("stats"_L1).toObject();
    // cgroup v2 reports the page cache as inactive_file, cgroup v1 as cache.
    std::optional<qint64> cache = json::exactInteger(memoryDetail.value("inactive_file"_L1));
    if (!cache) cache = json::exactInteger(memoryDetail.value("cache"_L1));
    qint64 inUse = 0;
    // A negative cache value can push the difference past the largest qint64, which then becomes
    // the maximum; with usage at 0 or below the result is 0.
    if (__builtin_sub_overflow(usage, cache.value_or(0), &inUse))
        inUse = usage > 0 ? std::numeric_limits<qint64>::max() : 0;
    // Cache larger than usage must not show as negative memory: 100 less 120 gives 0.
    stats.memoryBytes = std::max<qint64>(inUse, 0);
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
    const double cpus = online.isDouble() ? online.toDouble() : 1.0;

    DockerStats stats = memoryOf(root);
    const double cpuDelta = now.total - before.total;
    const double systemDelta = now.system - before.system;
    // With a CPU delta of 50, a system delta of 400 and 4 CPUs this gives 50 / 400 * 4 * 100 = 50
    // percent. Counters that stand still or run backwards leave 0, which also keeps the division
    // away from zero.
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
