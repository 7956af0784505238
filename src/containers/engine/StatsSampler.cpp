#include "StatsSampler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

StatsMode statsModeFor(const QString& apiVersion) {
    const QStringList parts = apiVersion.trimmed().split(u'.');
    if (parts.size() < 2) return StatsMode::waitForSecondSample;
    bool majorOk = false, minorOk = false;
    const int major = parts[0].toInt(&majorOk);
    const int minor = parts[1].toInt(&minorOk);
    if (!majorOk || !minorOk) return StatsMode::waitForSecondSample;
    return (major > 1 || (major == 1 && minor >= 41)) ? StatsMode::oneShot : StatsMode::waitForSecondSample;
}

QString statsPath(const QString& containerId, StatsMode mode) {
    return u"/containers/"_s + containerId +
           (mode == StatsMode::oneShot ? u"/stats?stream=false&one-shot=true"_s : u"/stats?stream=false"_s);
}

std::optional<CpuReading> CpuReading::fromJson(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject()) return std::nullopt;
    const QJsonObject cpu = document.object().value("cpu_stats"_L1).toObject();
    const QJsonValue total = cpu.value("cpu_usage"_L1).toObject().value("total_usage"_L1);
    const QJsonValue system = cpu.value("system_cpu_usage"_L1);
    if (!total.isDouble() || !system.isDouble() || system.toDouble() <= 0) return std::nullopt;
    CpuReading reading;
    reading.totalUsage = total.toDouble();
    reading.systemUsage = system.toDouble();
    const QJsonValue online = cpu.value("online_cpus"_L1);
    if (online.isDouble() && online.toDouble() >= 1) reading.onlineCpus = online.toDouble();
    return reading;
}

std::optional<double> cpuPercentBetween(const CpuReading& before, const CpuReading& now) {
    const double cpuDelta = now.totalUsage - before.totalUsage;
    const double systemDelta = now.systemUsage - before.systemUsage;
    if (systemDelta <= 0 || cpuDelta < 0) return std::nullopt;
    return cpuDelta / systemDelta * now.onlineCpus * 100.0;
}

std::optional<DockerStats> StatsSampler::take(const QString& containerId, const QByteArray& json) {
    // The engine's own pair (this sample and its "precpu_stats") is not used: in one-shot answers
    // the previous half is zeroed or missing, and the ratio of two totals since boot is no current
    // figure.
    std::optional<DockerStats> stats = DockerStats::fromSample(json);
    if (!stats) return std::nullopt;
    const std::optional<CpuReading> now = CpuReading::fromJson(json);
    if (!now) {
        m_previous.remove(containerId);
        return stats;
    }
    const auto previous = m_previous.constFind(containerId);
    if (previous != m_previous.cend()) {
        if (const auto percent = cpuPercentBetween(*previous, *now)) {
            stats->cpuPercent = *percent;
            stats->cpuKnown = true;
        }
    }
    m_previous.insert(containerId, *now);
    return stats;
}

void StatsSampler::retain(const QSet<QString>& ids) {
    for (auto it = m_previous.begin(); it != m_previous.end();) {
        if (ids.contains(it.key()))
            ++it;
        else
            it = m_previous.erase(it);
    }
}

} // namespace tovra::engine
