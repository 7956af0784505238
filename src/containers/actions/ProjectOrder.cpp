/*
 * Turns compose's dependency labels into a start order. Parsing yields the services a container
 * names and the condition for each; planning groups members into levels and records what later
 * ones wait for. Neither function keeps state. A plan holds positions in the list passed in, so
 * the caller must keep that list's order.
 */
#include "ProjectOrder.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <numeric>

namespace tovra::ProjectOrder {

QList<Dependency> parseDependsOn(const QString& label) {
    QList<Dependency> dependencies;
    for (const QString& entry : label.split(u',', Qt::SkipEmptyParts)) {
        const QStringList parts = entry.trimmed().split(u':');
        // A blank entry, or one such as ":service_healthy" with nothing before the colon, is
        // dropped.
        if (parts.isEmpty() || parts.first().isEmpty()) continue;
        Dependency dependency{parts.first(), Condition::started};
        if (parts.size() >= 2) {
            if (parts[1] == u"service_healthy")
                dependency.condition = Condition::healthy;
            else if (parts[1] == u"service_completed_successfully")
                dependency.condition = Condition::completed;
        }
        dependencies.append(dependency);
    }
    return dependencies;
}

Plan plan(const QList<Member>& members) {
    Plan result;
    result.awaited.fill(Condition::started, members.size());
    QHash<QString, QList<int>> byService;
    for (int i = 0; i < members.size(); ++i)
        byService[members[i].service].append(i);

    // Each member's level is one more than the deepest service it waits on; found by rounds, so a
    // cycle shows as members that never get a level.
    QList<int> level(members.size(), -1);
    qsizetype placed = 0;
    for (int round = 0; placed < members.size(); ++round) {
        QList<int> now;
        for (int i = 0; i < members.size(); ++i) {
            if (level[i] >= 0) continue;
            const bool ready = std::all_of(
                members[i].dependsOn.cbegin(), members[i].dependsOn.cend(), [&](const Dependency& d) {
                    // A service naming itself would otherwise never become ready and would look
                    // like a cycle.
                    if (d.service == members[i].service) return true;
                    // Every container of a scaled service must be placed first. A service without
                    // containers here gives an empty list, for which all_of is true, so it holds
                    // nobody back.
                    const QList<int> providers = byService.value(d.service);
                    return std::all_of(providers.cbegin(), providers.cend(),
                                       [&](int p) { return level[p] >= 0 && level[p] < round; });
                });
            if (ready) now.append(i);
        }
        if (now.isEmpty()) {
            // A cycle: nothing can go first, so everything goes at once.
            QList<int> all(members.size());
            std::iota(all.begin(), all.end(), 0);
            result.levels = {all};
            result.awaited.fill(Condition::started, members.size());
            return result;
        }
        for (int i : now)
            level[i] = round;
        placed += now.size();
        result.levels.append(now);
    }
    // The order in which Condition is declared ranks the waits: if one member needs db started and
    // another needs it healthy, db is awaited as healthy.
    for (const Member& member : members) {
        for (const Dependency& d : member.dependsOn) {
            if (d.service == member.service) continue;
            for (int p : byService.value(d.service))
                result.awaited[p] = std::max(result.awaited[p], d.condition);
        }
    }
    return result;
}

} // namespace tovra::ProjectOrder
