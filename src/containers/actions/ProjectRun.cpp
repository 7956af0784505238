/*
 * Carries out one action on a compose project as a chain of engine requests. perform() lists the
 * project's containers, has ProjectOrder sort them into levels, then runs the stop, start and
 * remove phases that the action needs. Within a phase, requests are launched together and awaited
 * in turn, and each outcome is a text or nothing, so a failure is recorded without breaking the
 * loop. Failures are keyed by member index, which lets a later phase skip containers that an
 * earlier one could not handle. Result::text() turns the outcome into one line.
 */
#include "ProjectRun.h"

#include "ProjectOrder.h"
#include "containers/engine/UrlEscaping.h"
#include "shared/core/ErrorText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <chrono>
#include <qcoro/qcorotimer.h>
#include <vector>

namespace tovra::ProjectRun {

using engine::DockerClient;
using engine::urlQueryEscaped;
using ProjectOrder::Condition;

namespace {

// What the requests and messages need on top of ProjectOrder::Member, which carries just the
// service and its dependencies.
struct Member {
    QString id;
    QString name;
    QString service;
    QList<ProjectOrder::Dependency> dependsOn;
};

// A stop waits for the container's own timeout (compose's stop_grace_period) before the engine kills
// it; the exchange must outlast any sensible one.
constexpr double stopRequestSeconds = 600;
constexpr double requestSeconds = 60;

// A DockerError supplies its own message; any other exception goes through the shared wording.
QString failureText(const std::exception& error) {
    if (const auto* docker = dynamic_cast<const engine::DockerError*>(&error)) return docker->message();
    return userText(error);
}

// For a project "shop" the filter is {"label":["com.docker.compose.project=shop"]}, escaped for
// use in a query. Building it as JSON keeps quotes or backslashes in the name from breaking the
// filter.
QString labelFilter(const QString& project) {
    const QJsonObject filters{{QStringLiteral("label"), QJsonArray{QString::fromLatin1(projectLabel) + u'=' + project}}};
    return urlQueryEscaped(QString::fromUtf8(QJsonDocument(filters).toJson(QJsonDocument::Compact)));
}

// Failure text of one exchange, none on success. "Not modified" (already started or stopped) is
// what the project action wanted, so it counts as done.
QCoro::Task<std::optional<QString>> call(std::shared_ptr<DockerClient> client, QString method, QString path,
                                         double timeout) {
    // Exceptions become text here, so a caller awaiting a whole batch still gets to the remaining
    // tasks. The parameters are taken by value because the task outlives the temporaries it was
    // called with.
    try {
        const DockerClient::Response response = co_await client->request(method, path, std::nullopt, timeout);
        if (response.isSuccess() || response.status == 304) co_return std::nullopt;
        co_return response.errorMessage();
    } catch (const std::exception& error) {
        co_return failureText(error);
    }
}

// Waits until the container is healthy or has exited with 0, within waitSeconds.
QCoro::Task<std::optional<QString>> waitUntil(std::shared_ptr<DockerClient> client, QString id,
                                              Condition condition) {
    // A steady clock keeps the limit unaffected by changes to the system time. The deadline is
    // checked after a query, so the state is read at least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (true) {
        try {
            const DockerClient::Response response =
                co_await client->request(QStringLiteral("GET"), QStringLiteral("/containers/") + id + QStringLiteral("/json"),
                                         std::nullopt, requestSeconds);
            if (!response.isSuccess()) co_return response.errorMessage();
            const QJsonObject state =
                QJsonDocument::fromJson(response.body).object().value(QStringLiteral("State")).toObject();
            const QString status = state.value(QStringLiteral("Status")).toString();
            // A container that reports no health has an empty status here, which matches neither
            // word, so polling goes on until it exits or the deadline passes. The returned texts
            // have no subject because Result::text() puts the container's name in front, as in "db
            // is unhealthy".
            if (condition == Condition::healthy) {
                const QString health =
                    state.value(QStringLiteral("Health")).toObject().value(QStringLiteral("Status")).toString();
                if (health == u"healthy") co_return std::nullopt;
                if (health == u"unhealthy") co_return QStringLiteral("is unhealthy");
                if (status == u"exited" || status == u"dead") co_return QStringLiteral("exited before it became healthy");
            } else {
                // Any state other than these two means the container has not finished yet. Exit
                // code 0 satisfies the wait, while 1 gives "exited with code 1".
                if (status == u"exited" || status == u"dead") {
                    const int code = state.value(QStringLiteral("ExitCode")).toInt();
                    if (code == 0) co_return std::nullopt;
                    co_return QStringLiteral("exited with code ") + QString::number(code);
                }
            }
        } catch (const std::exception& error) {
            co_return failureText(error);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return condition == Condition::healthy
                ? QStringLiteral("did not become healthy within %1 s").arg(waitSeconds)
                : QStringLiteral("did not finish within %1 s").arg(waitSeconds);
        }
        // The pause suspends this coroutine without blocking the thread, so the other waits of the
        // level go on polling meanwhile.
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    }
}

} // namespace

QString verb(ProjectAction action, bool past) {
    // There is no default case, so a compiler can point out an action added to the enum but not
    // handled here.
    switch (action) {
    case ProjectAction::start:
        return past ? QStringLiteral("Started") : QStringLiteral("starting");
    case ProjectAction::stop:
        return past ? QStringLiteral("Stopped") : QStringLiteral("stopping");
    case ProjectAction::restart:
        return past ? QStringLiteral("Restarted") : QStringLiteral("restarting");
    case ProjectAction::remove:
        return past ? QStringLiteral("Removed") : QStringLiteral("removing");
    }
    return {};
}

QString Result::text(ProjectAction action, const QString& project) const {
    // An error that kept the project from being acted on takes precedence over per-container
    // failures. A clean removal reads "Removed shop (3 containers, 1 network)"; the network part
    // is left out when the count is zero.
    if (error) return *error;
    if (failures.isEmpty()) {
        QString text = verb(action, true) + u' ' + project + QStringLiteral(" (") + QString::number(containers) +
                       (containers == 1 ? QStringLiteral(" container") : QStringLiteral(" containers"));
        if (action == ProjectAction::remove && networksRemoved > 0)
            text += QStringLiteral(", ") + QString::number(networksRemoved) +
                    (networksRemoved == 1 ? QStringLiteral(" network") : QStringLiteral(" networks"));
        return text + u')';
    }
    QStringList reasons;
    // Network failures have no container name and already say which network they concern where
    // that is known, so their reason stands alone.
    for (const Failure& failure : failures)
        reasons.append(failure.container.isEmpty() ? failure.reason : failure.container + u' ' + failure.reason);
    return project + QStringLiteral(": ") + reasons.join(QStringLiteral("; "));
}

QCoro::Task<Result> perform(std::shared_ptr<DockerClient> client, ProjectAction action, QString project,
                            Observer observer) {
    // Both callbacks are optional: without `wanted` the run goes on to its end, and without
    // `progress` the texts are dropped. After each awaited exchange `wanted` is asked before
    // progress is reported, so a receiver that has gone is not called again.
    const auto wanted = [&observer] { return !observer.wanted || observer.wanted(); };
    const auto progress = [&observer](const QString& text) {
        if (observer.progress) observer.progress(text);
    };
    Result result;
    progress(verb(action, false) + QStringLiteral("…"));

    // The project's containers as the engine has them now, not as a list last showed them.
    QList<Member> members;
    try {
        const DockerClient::Response response = co_await client->request(
            QStringLiteral("GET"), QStringLiteral("/containers/json?all=1&filters=") + labelFilter(project), std::nullopt,
            requestSeconds);
        if (!response.isSuccess()) result.error = response.errorMessage();
        for (const QJsonValue& value : QJsonDocument::fromJson(response.body).array()) {
            const QJsonObject object = value.toObject();
            const QJsonObject labels = object.value(QStringLiteral("Labels")).toObject();
            // The engine filters by label already; a list that disagrees is not acted on.
            if (labels.value(QString::fromLatin1(projectLabel)).toString() != project) continue;
            // The engine puts a slash in front of names. With an empty list of names, at(0) gives
            // an undefined value and so an empty string, and the first 12 characters of the id
            // serve as the name.
            QString name = object.value(QStringLiteral("Names")).toArray().at(0).toString();
            if (name.startsWith(u'/')) name.remove(0, 1);
            const QString id = object.value(QStringLiteral("Id")).toString();
            members.append({id, name.isEmpty() ? id.left(12) : name,
                            labels.value(QString::fromLatin1(ProjectOrder::serviceLabel)).toString(),
                            ProjectOrder::parseDependsOn(labels.value(QString::fromLatin1(ProjectOrder::dependsOnLabel)).toString())});
        }
    } catch (const std::exception& error) {
        result.error = failureText(error);
    }
    // Recorded before the check for an empty project sets its own error; set later, it could not
    // tell a failed listing from a project without containers.
    result.listFailed = result.error.has_value();
    if (!wanted()) co_return result;
    if (!result.error && members.isEmpty()) result.error = QStringLiteral("Project ") + project + QStringLiteral(" has no containers");
    if (result.error) co_return result;

    // Filled in the same order as `members`, so every index in the plan is also valid there.
    QList<ProjectOrder::Member> order;
    for (const Member& m : members)
        order.append({m.service, m.dependsOn});
    const ProjectOrder::Plan plan = ProjectOrder::plan(order);
    const qsizetype count = members.size();
    result.containers = int(count);
    // Member index → why it failed; the project's network failures under negative keys, first.
    QMap<int, QString> failed;
    int done = 0;
    const auto step = [&](const QString& doing) {
        progress(doing + QStringLiteral(" ") + QString::number(done) + QStringLiteral(" of ") + QString::number(count) +
                 QStringLiteral("…"));
    };

    // Restart is a full stop of the project followed by a full start, and remove stops everything
    // before deleting.
    const bool stops = action != ProjectAction::start;
    const bool starts = action == ProjectAction::start || action == ProjectAction::restart;
    if (stops) {
        done = 0;
        step(QStringLiteral("stopping"));
        // Walks the levels backwards so that dependents stop before the services they use. With db
        // in level 0 and web in level 1, web is stopped first.
        for (qsizetype l = plan.levels.size() - 1; l >= 0; --l) {
            // A QCoro task starts running when it is created, so the whole level is stopping at
            // once and the loop below just collects the answers. The next level is not touched
            // until all of them are in.
            std::vector<QCoro::Task<std::optional<QString>>> stopping;
            for (int i : plan.levels[l])
                stopping.push_back(call(client, QStringLiteral("POST"),
                                        QStringLiteral("/containers/") + members[i].id + QStringLiteral("/stop"),
                                        stopRequestSeconds));
            for (qsizetype k = 0; k < qsizetype(stopping.size()); ++k) {
                const std::optional<QString> why = co_await stopping[k];
                if (!wanted()) co_return result;
                // A failed stop is remembered under the member's index. Restart then does not try
                // to start that container, and remove does not try to delete it.
                if (why) failed.insert(plan.levels[l][k], QStringLiteral("did not stop: ") + *why);
                ++done;
                step(QStringLiteral("stopping"));
            }
        }
    }
    if (starts) {
        done = 0;
        step(QStringLiteral("starting"));
        // Services with a container that failed to start, was held back or did not meet its
        // awaited condition. Members of later levels that depend on one of these are not started.
        QSet<QString> brokenServices;
        for (const QList<int>& level : plan.levels) {
            QList<int> starting;
            std::vector<QCoro::Task<std::optional<QString>>> tasks;
            for (int i : level) {
                // This container failed to stop earlier. Its service is not marked as broken, so
                // its dependents are still started.
                if (failed.contains(i)) continue;
                QString blocker;
                for (const ProjectOrder::Dependency& d : members[i].dependsOn)
                    if (brokenServices.contains(d.service)) blocker = d.service;
                if (!blocker.isEmpty()) {
                    failed.insert(i, QStringLiteral("not started: ") + blocker + QStringLiteral(" is not ready"));
                    // Marking the held-back service too passes the failure down the chain: if db
                    // fails, api is held back because of db, and web, which needs api, because of
                    // api.
                    brokenServices.insert(members[i].service);
                    continue;
                }
                // `starting` and `tasks` grow together, so position k in one belongs to position k
                // in the other. Skipped members make these positions differ from those in `level`.
                starting.append(i);
                tasks.push_back(call(client, QStringLiteral("POST"),
                                     QStringLiteral("/containers/") + members[i].id + QStringLiteral("/start"),
                                     requestSeconds));
            }
            for (qsizetype k = 0; k < qsizetype(tasks.size()); ++k) {
                const std::optional<QString> why = co_await tasks[k];
                if (!wanted()) co_return result;
                if (why) {
                    failed.insert(starting[k], QStringLiteral("did not start: ") + *why);
                    brokenServices.insert(members[starting[k]].service);
                }
                ++done;
                step(QStringLiteral("starting"));
            }
            // What later levels wait for: health or a clean exit, every wait at once and bounded.
            QList<int> waited;
            std::vector<QCoro::Task<std::optional<QString>>> waits;
            for (int i : starting) {
                // Waits only for containers that did start and that a later member needs healthy
                // or finished; for the rest a successful start request is enough.
                if (failed.contains(i) || plan.awaited[i] == Condition::started) continue;
                waited.append(i);
                waits.push_back(waitUntil(client, members[i].id, plan.awaited[i]));
            }
            // The waits already run side by side, so a level takes about as long as its slowest
            // wait, not the sum. The text names just the first service awaited.
            if (!waits.empty()) progress(QStringLiteral("waiting for ") + members[waited.first()].service + QStringLiteral("…"));
            for (qsizetype k = 0; k < qsizetype(waits.size()); ++k) {
                const std::optional<QString> why = co_await waits[k];
                if (!wanted()) co_return result;
                if (why) {
                    // A missed condition counts as a failure of the container itself, though its
                    // start request succeeded, and it also blocks the members that depend on the
                    // service.
                    failed.insert(waited[k], *why);
                    brokenServices.insert(members[waited[k]].service);
                }
            }
        }
    }
    if (action == ProjectAction::remove) {
        done = 0;
        step(QStringLiteral("removing"));
        // The containers are already stopped, so the levels no longer matter and all are deleted
        // at once. Those whose stop failed are left out and keep their first failure text.
        QList<int> removing;
        std::vector<QCoro::Task<std::optional<QString>>> tasks;
        for (int i = 0; i < members.size(); ++i) {
            if (failed.contains(i)) continue;
            removing.append(i);
            // Without "v": anonymous volumes stay too.
            tasks.push_back(call(client, QStringLiteral("DELETE"), QStringLiteral("/containers/") + members[i].id, requestSeconds));
        }
        for (qsizetype k = 0; k < qsizetype(tasks.size()); ++k) {
            const std::optional<QString> why = co_await tasks[k];
            if (!wanted()) co_return result;
            if (why) failed.insert(removing[k], QStringLiteral("was not removed: ") + *why);
            ++done;
            step(QStringLiteral("removing"));
        }
        // The project's networks, unless a container (of any project, running or not) is still on one.
        QStringList networkFailures;
        try {
            const DockerClient::Response networks = co_await client->request(
                QStringLiteral("GET"), QStringLiteral("/networks?filters=") + labelFilter(project), std::nullopt, requestSeconds);
            // Listed after the deletions, so containers just removed no longer hold their
            // networks, while one that could not be removed still does. The list is not filtered
            // by project because others may have joined the network.
            const DockerClient::Response all = co_await client->request(
                QStringLiteral("GET"), QStringLiteral("/containers/json?all=1"), std::nullopt, requestSeconds);
            if (!wanted()) co_return result;
            if (!networks.isSuccess() || !all.isSuccess()) {
                networkFailures.append((networks.isSuccess() ? all : networks).errorMessage());
            } else {
                QSet<QString> inUse;
                for (const QJsonValue& c : QJsonDocument::fromJson(all.body).array()) {
                    const QJsonObject attached = c.toObject()
                                                     .value(QStringLiteral("NetworkSettings"))
                                                     .toObject()
                                                     .value(QStringLiteral("Networks"))
                                                     .toObject();
                    for (auto it = attached.begin(); it != attached.end(); ++it) {
                        // Both the name and the id are collected, since a match on either must
                        // keep the network.
                        inUse.insert(it.key());
                        const QString id = it.value().toObject().value(QStringLiteral("NetworkID")).toString();
                        if (!id.isEmpty()) inUse.insert(id);
                    }
                }
                for (const QJsonValue& n : QJsonDocument::fromJson(networks.body).array()) {
                    const QJsonObject network = n.toObject();
                    const QString name = network.value(QStringLiteral("Name")).toString();
                    const QString id = network.value(QStringLiteral("Id")).toString();
                    const QJsonObject labels = network.value(QStringLiteral("Labels")).toObject();
                    // As with the containers, the label is checked again before anything is
                    // deleted.
                    if (labels.value(QString::fromLatin1(projectLabel)).toString() != project) continue;
                    if (inUse.contains(name) || inUse.contains(id)) continue;
                    const std::optional<QString> why =
                        co_await call(client, QStringLiteral("DELETE"),
                                      QStringLiteral("/networks/") + urlQueryEscaped(id.isEmpty() ? name : id), requestSeconds);
                    // The request has been answered by now, but a run that is no longer wanted
                    // ends before its outcome is recorded.
                    if (!wanted()) co_return result;
                    if (why)
                        networkFailures.append(QStringLiteral("network ") + name + QStringLiteral(": ") + *why);
                    else
                        ++result.networksRemoved;
                }
            }
        } catch (const std::exception& error) {
            networkFailures.append(failureText(error));
        }
        // The map grows with each insertion, so every key is new: after two container failures the
        // first network failure gets -3 and the next -4. Being negative, they cannot collide with
        // member indices, and in the map's order the latest comes first.
        for (const QString& f : networkFailures)
            failed.insert(-1 - int(failed.size()), f);
    }
    // Failures reach the result only here, so a run ended early by `wanted` returns without them.
    // Container failures come out in the order the engine listed the containers, not the order
    // they happened.
    for (auto it = failed.cbegin(); it != failed.cend(); ++it)
        result.failures.append({it.key() >= 0 ? members[it.key()].name : QString(), it.value()});
    co_return result;
}

} // namespace tovra::ProjectRun
