/*
 * Each poll starts one fetch per container, and these share a countdown. Whichever fetch ends last
 * clears the in-flight flag and emits updated, even if requests failed, so a failure cannot block
 * later polls.
 */
#include "StatsPoller.h"

#include <QPointer>

namespace tovra {

using engine::DockerClient;
using engine::DockerStats;

StatsPoller::StatsPoller(QObject* parent) : QObject(parent) {}

void StatsPoller::poll(const std::shared_ptr<DockerClient>& client, const QStringList& runningIDs) {
    if (!client || m_inFlight || runningIDs.isEmpty()) return;
    m_inFlight = true;
    // Holds the full count before the first fetch starts, so one that finishes at once can't end
    // the poll early.
    auto remaining = std::make_shared<int>(int(runningIDs.size()));
    for (const QString& id : runningIDs)
        fetch(client, id, remaining);
}

void StatsPoller::retain(const QSet<QString>& runningIDs) {
    for (auto it = m_stats.begin(); it != m_stats.end();)
        it = runningIDs.contains(it.key()) ? std::next(it) : m_stats.erase(it);
}

QCoro::Task<> StatsPoller::fetch(std::shared_ptr<DockerClient> client, QString id, std::shared_ptr<int> remaining) {
    QPointer<StatsPoller> self(this);
    std::optional<DockerStats> result;
    try {
        // Engine ids are hexadecimal: nothing to escape.
        const DockerClient::Response response = co_await client->request(
            QStringLiteral("GET"), QStringLiteral("/containers/") + id + QStringLiteral("/stats?stream=false"),
            std::nullopt, 10);
        if (response.isSuccess()) result = DockerStats::fromJson(response.body);
    } catch (...) {
        // Silent: the row keeps its previous figures and the next poll tries again.
    }
    // The poller may have been destroyed during the await; no member may be touched before this
    // check.
    if (!self) co_return;
    if (result) m_stats.insert(id, *result);
    if (--*remaining > 0) co_return;
    m_inFlight = false;
    emit updated();
}

} // namespace tovra
