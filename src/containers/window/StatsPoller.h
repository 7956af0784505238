#pragma once

#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerStats.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tovra {

// The live CPU and memory figures of the running containers: one one-shot statistics request per
// container, all at once, at most one poll at a time. Keeps the latest figures per container id.
class StatsPoller : public QObject {
    Q_OBJECT
public:
    explicit StatsPoller(QObject* parent = nullptr);

    // Starts a poll of these containers; nothing when one is running or there are none to ask.
    void poll(const std::shared_ptr<engine::DockerClient>& client, const QStringList& runningIDs);
    // Forgets the figures of every container not in `runningIDs`.
    void retain(const QSet<QString>& runningIDs);

    const QHash<QString, engine::DockerStats>& stats() const { return m_stats; }
    bool inFlight() const { return m_inFlight; }

signals:
    // A poll has merged all its answers.
    void updated();

private:
    QCoro::Task<> fetch(std::shared_ptr<engine::DockerClient> client, QString id, std::shared_ptr<int> remaining);

    QHash<QString, engine::DockerStats> m_stats;
    bool m_inFlight = false;
};

} // namespace tovra
