#include "StatsSampler.h"

#include "JsonFields.h"
#include "UrlEscaping.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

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
    return u"/containers/"_s + urlPathSegment(containerId) +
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

std::optional<ContainerStart> ContainerStart::fromEvent(const QByteArray& line) {
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) return std::nullopt;
    const QJsonObject event = document.object();
    // Engines before API 1.22 give only "status" and "id"; Docker and Podman today give those too,
    // beside "Action" and "Actor.ID".
    const QJsonValue action =
        event.contains("Action"_L1) ? event.value("Action"_L1) : event.value("status"_L1);
    const QJsonValue type = event.value("Type"_L1);
    if (action.toString() != "start"_L1 || (!type.isUndefined() && type.toString() != "container"_L1))
        return std::nullopt;
    QString id = event.value("Actor"_L1).toObject().value("ID"_L1).toString();
    if (id.isEmpty()) id = event.value("id"_L1).toString();
    const std::optional<qint64> timeNano = json::exactInteger(event.value("timeNano"_L1));
    if (id.isEmpty() || !timeNano || *timeNano <= 0) return std::nullopt;
    return ContainerStart{id, *timeNano};
}

std::optional<qint64> sampleTimeNano(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject()) return std::nullopt;
    const QString read = document.object().value("read"_L1).toString();
    static const QRegularExpression format(
        uR"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$)"_s);
    const QRegularExpressionMatch match = format.match(read);
    if (!match.hasMatch()) return std::nullopt;
    const QDateTime seconds = QDateTime::fromString(match.captured(1) + match.captured(3), Qt::ISODate);
    if (!seconds.isValid()) return std::nullopt;
    qint64 nanos = 0;
    // Docker's "0001-01-01T00:00:00Z" (no sample) lies outside what nanoseconds since 1970 can hold.
    if (__builtin_mul_overflow(seconds.toSecsSinceEpoch(), qint64(1'000'000'000), &nanos))
        return std::nullopt;
    const QString fraction = match.captured(2).leftJustified(9, u'0');
    return nanos + fraction.toLongLong();
}

std::optional<double> cpuPercentBetween(const CpuReading& before, const CpuReading& now) {
    const double cpuDelta = now.totalUsage - before.totalUsage;
    const double systemDelta = now.systemUsage - before.systemUsage;
    if (systemDelta <= 0 || cpuDelta < 0) return std::nullopt;
    return cpuDelta / systemDelta * now.onlineCpus * 100.0;
}

std::optional<double> cpuPercentSinceStart(const CpuReading& now, qint64 startNano, qint64 readNano) {
    qint64 elapsedNano = 0;
    if (__builtin_sub_overflow(readNano, startNano, &elapsedNano) ||
        elapsedNano < StatsSampler::minimumSinceStartMs * 1'000'000)
        return std::nullopt;
    const double elapsed = double(elapsedNano);
    // Host time on every CPU is elapsed × CPUs, so the CPU count cancels out of the usual ratio. The
    // cgroup also counts the runtime's work from just before the start event: never more than all
    // CPUs.
    return std::min(now.totalUsage / elapsed * 100.0, now.onlineCpus * 100.0);
}

void StatsSampler::noteStart(const ContainerStart& start) {
    m_previous.remove(start.id);
    m_starts.insert(start.id, Start{start.timeNano});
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
    if (const auto start = m_starts.constFind(containerId); start != m_starts.cend()) {
        const std::optional<qint64> read = sampleTimeNano(json);
        if (read) {
            const auto percent = cpuPercentSinceStart(*now, start->timeNano, *read);
            // Too soon after the start, or from before it (an answer already on its way when the
            // container restarted): the start waits for a later sample.
            if (!percent) return stats;
            stats->cpuPercent = *percent;
            stats->cpuKnown = true;
            stats->cpuSinceStart = true;
        }
        // Without the sample's time the start is of no use: two samples of ours, as for any container.
        m_starts.erase(start);
        m_previous.insert(containerId, *now);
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
    for (auto it = m_starts.begin(); it != m_starts.end();) {
        if (ids.contains(it.key())) {
            it->listed = true;
            ++it;
        } else if (!it->listed && !it->missedOnce) {
            it->missedOnce = true;
            ++it;
        } else {
            it = m_starts.erase(it);
        }
    }
}

} // namespace tovra::engine
