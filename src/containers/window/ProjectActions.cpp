#include "ProjectActions.h"

#include "Alerts.h"
#include "ExchangeFailure.h"
#include "ProjectOrder.h"
#include "RowModel.h"
#include "containers/engine/UrlEscaping.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <qcoro/qcorotimer.h>
#include <vector>

namespace tovra {

using engine::DockerClient;
using engine::urlQueryEscaped;
using ProjectOrder::Condition;

struct ProjectActions::Member {
    QString id;
    QString name;
    QString service;
    QList<ProjectOrder::Dependency> dependsOn;
};

namespace {

// A stop waits for the container's own timeout (compose's stop_grace_period) before the engine kills
// it; the exchange must outlast any sensible one.
constexpr double stopRequestSeconds = 600;
constexpr double requestSeconds = 60;

QString labelFilter(const QString& project) {
    const QJsonObject filters{
        {QStringLiteral("label"), QJsonArray{QString::fromLatin1(RowModel::projectLabel) + u'=' + project}}};
    return urlQueryEscaped(QString::fromUtf8(QJsonDocument(filters).toJson(QJsonDocument::Compact)));
}

// Failure text of one exchange, none on success. "Not modified" (already started or stopped) is
// what the project action wanted, so it counts as done.
QCoro::Task<std::optional<QString>> call(std::shared_ptr<DockerClient> client, QString method, QString path,
                                         double timeout) {
    try {
        const DockerClient::Response response = co_await client->request(method, path, std::nullopt, timeout);
        if (response.isSuccess() || response.status == 304) co_return std::nullopt;
        co_return response.errorMessage();
    } catch (const std::exception& error) {
        co_return exchangeFailureText(error);
    }
}

// Waits until the container is healthy or has exited with 0, within waitSeconds.
QCoro::Task<std::optional<QString>> waitUntil(std::shared_ptr<DockerClient> client, QString id,
                                              Condition condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(ProjectActions::waitSeconds);
    while (true) {
        try {
            const DockerClient::Response response = co_await client->request(
                QStringLiteral("GET"), QStringLiteral("/containers/") + id + QStringLiteral("/json"),
                std::nullopt, requestSeconds);
            if (!response.isSuccess()) co_return response.errorMessage();
            const QJsonObject state =
                QJsonDocument::fromJson(response.body).object().value(QStringLiteral("State")).toObject();
            const QString status = state.value(QStringLiteral("Status")).toString();
            if (condition == Condition::healthy) {
                const QString health = state.value(QStringLiteral("Health"))
                                           .toObject()
                                           .value(QStringLiteral("Status"))
                                           .toString();
                if (health == u"healthy") co_return std::nullopt;
                if (health == u"unhealthy") co_return QStringLiteral("is unhealthy");
                if (status == u"exited" || status == u"dead")
                    co_return QStringLiteral("exited before it became healthy");
            } else {
                if (status == u"exited" || status == u"dead") {
                    const int code = state.value(QStringLiteral("ExitCode")).toInt();
                    if (code == 0) co_return std::nullopt;
                    co_return QStringLiteral("exited with code ") + QString::number(code);
                }
            }
        } catch (const std::exception& error) {
            co_return exchangeFailureText(error);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return condition == Condition::healthy
                ? QStringLiteral("did not become healthy within %1 s").arg(ProjectActions::waitSeconds)
                : QStringLiteral("did not finish within %1 s").arg(ProjectActions::waitSeconds);
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    }
}

QString verb(ProjectAction action, bool past) {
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

} // namespace

ProjectActions::ProjectActions(std::function<std::shared_ptr<DockerClient>()> client, QWidget* alertParent,
                               QObject* parent)
    : QObject(parent), m_client(std::move(client)), m_alertParent(alertParent) {}

void ProjectActions::perform(ProjectAction action, const QString& project) {
    if (!m_client() || isBusy(project)) return;
    if (action != ProjectAction::remove) {
        run(m_client(), action, project);
        return;
    }
    // The alert runs its own event loop: open it once the header's click has been handled.
    QTimer::singleShot(0, this, [this, project] {
        QPointer<ProjectActions> self(this);
        const bool proceed = Alerts::confirm(
            m_alertParent, QStringLiteral("Remove project ") + project + QStringLiteral("?"),
            QStringLiteral("Its containers are stopped and removed, and its networks that nothing else uses "
                           "go with them. Volumes are kept."),
            QStringLiteral("Remove"));
        if (!self || !proceed || !m_client() || isBusy(project)) return;
        run(m_client(), ProjectAction::remove, project);
    });
}

QCoro::Task<> ProjectActions::run(std::shared_ptr<DockerClient> client, ProjectAction action,
                                  QString project) {
    QPointer<ProjectActions> self(this);
    m_busy.insert(project, true);
    emit progress(project, verb(action, false) + QStringLiteral("…"));

    // The project's containers as the engine has them now, not as the list last showed them.
    QList<Member> members;
    std::optional<QString> failure;
    try {
        const DockerClient::Response response = co_await client->request(
            QStringLiteral("GET"), QStringLiteral("/containers/json?all=1&filters=") + labelFilter(project),
            std::nullopt, requestSeconds);
        if (!response.isSuccess()) failure = response.errorMessage();
        for (const QJsonValue& value : QJsonDocument::fromJson(response.body).array()) {
            const QJsonObject object = value.toObject();
            const QJsonObject labels = object.value(QStringLiteral("Labels")).toObject();
            // The engine filters by label already; a list that disagrees is not acted on.
            if (labels.value(QString::fromLatin1(RowModel::projectLabel)).toString() != project) continue;
            QString name = object.value(QStringLiteral("Names")).toArray().at(0).toString();
            if (name.startsWith(u'/')) name.remove(0, 1);
            const QString id = object.value(QStringLiteral("Id")).toString();
            members.append({id, name.isEmpty() ? id.left(12) : name,
                            labels.value(QString::fromLatin1(ProjectOrder::serviceLabel)).toString(),
                            ProjectOrder::parseDependsOn(
                                labels.value(QString::fromLatin1(ProjectOrder::dependsOnLabel)).toString())});
        }
    } catch (const std::exception& error) {
        failure = exchangeFailureText(error);
    }
    if (!self) co_return;
    if (!failure && members.isEmpty())
        failure = QStringLiteral("Project ") + project + QStringLiteral(" has no containers");
    if (failure) {
        m_busy.remove(project);
        emit progress(project, std::nullopt);
        emit message(failure, true);
        co_return;
    }

    QList<ProjectOrder::Member> order;
    for (const Member& m : members)
        order.append({m.service, m.dependsOn});
    const ProjectOrder::Plan plan = ProjectOrder::plan(order);
    const qsizetype count = members.size();
    // Member index → why it failed.
    QMap<int, QString> failed;
    int done = 0;
    const auto step = [&](const QString& doing) {
        emit progress(project, doing + QStringLiteral(" ") + QString::number(done) + QStringLiteral(" of ") +
                                   QString::number(count) + QStringLiteral("…"));
    };

    const bool stops = action != ProjectAction::start;
    const bool starts = action == ProjectAction::start || action == ProjectAction::restart;
    if (stops) {
        done = 0;
        step(QStringLiteral("stopping"));
        for (qsizetype l = plan.levels.size() - 1; l >= 0; --l) {
            std::vector<QCoro::Task<std::optional<QString>>> stopping;
            for (int i : plan.levels[l])
                stopping.push_back(
                    call(client, QStringLiteral("POST"),
                         QStringLiteral("/containers/") + members[i].id + QStringLiteral("/stop"),
                         stopRequestSeconds));
            for (qsizetype k = 0; k < qsizetype(stopping.size()); ++k) {
                const std::optional<QString> why = co_await stopping[k];
                if (!self) co_return;
                if (why) failed.insert(plan.levels[l][k], QStringLiteral("did not stop: ") + *why);
                ++done;
                step(QStringLiteral("stopping"));
            }
        }
    }
    if (starts) {
        done = 0;
        step(QStringLiteral("starting"));
        QSet<QString> brokenServices;
        for (const QList<int>& level : plan.levels) {
            QList<int> starting;
            std::vector<QCoro::Task<std::optional<QString>>> tasks;
            for (int i : level) {
                if (failed.contains(i)) continue;
                QString blocker;
                for (const ProjectOrder::Dependency& d : members[i].dependsOn)
                    if (brokenServices.contains(d.service)) blocker = d.service;
                if (!blocker.isEmpty()) {
                    failed.insert(i, QStringLiteral("not started: ") + blocker +
                                         QStringLiteral(" is not ready"));
                    brokenServices.insert(members[i].service);
                    continue;
                }
                starting.append(i);
                tasks.push_back(
                    call(client, QStringLiteral("POST"),
                         QStringLiteral("/containers/") + members[i].id + QStringLiteral("/start"),
                         requestSeconds));
            }
            for (qsizetype k = 0; k < qsizetype(tasks.size()); ++k) {
                const std::optional<QString> why = co_await tasks[k];
                if (!self) co_return;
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
                if (failed.contains(i) || plan.awaited[i] == Condition::started) continue;
                waited.append(i);
                waits.push_back(waitUntil(client, members[i].id, plan.awaited[i]));
            }
            if (!waits.empty())
                emit progress(project, QStringLiteral("waiting for ") + members[waited.first()].service +
                                           QStringLiteral("…"));
            for (qsizetype k = 0; k < qsizetype(waits.size()); ++k) {
                const std::optional<QString> why = co_await waits[k];
                if (!self) co_return;
                if (why) {
                    failed.insert(waited[k], *why);
                    brokenServices.insert(members[waited[k]].service);
                }
            }
        }
    }
    int networksRemoved = 0;
    if (action == ProjectAction::remove) {
        done = 0;
        step(QStringLiteral("removing"));
        QList<int> removing;
        std::vector<QCoro::Task<std::optional<QString>>> tasks;
        for (int i = 0; i < members.size(); ++i) {
            if (failed.contains(i)) continue;
            removing.append(i);
            // Without "v": anonymous volumes stay too.
            tasks.push_back(call(client, QStringLiteral("DELETE"),
                                 QStringLiteral("/containers/") + members[i].id, requestSeconds));
        }
        for (qsizetype k = 0; k < qsizetype(tasks.size()); ++k) {
            const std::optional<QString> why = co_await tasks[k];
            if (!self) co_return;
            if (why) failed.insert(removing[k], QStringLiteral("was not removed: ") + *why);
            ++done;
            step(QStringLiteral("removing"));
        }
        // The project's networks, unless a container (of any project, running or not) is still on one.
        QStringList networkFailures;
        try {
            const DockerClient::Response networks = co_await client->request(
                QStringLiteral("GET"), QStringLiteral("/networks?filters=") + labelFilter(project),
                std::nullopt, requestSeconds);
            const DockerClient::Response all =
                co_await client->request(QStringLiteral("GET"), QStringLiteral("/containers/json?all=1"),
                                         std::nullopt, requestSeconds);
            if (!self) co_return;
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
                        inUse.insert(it.key());
                        const QString id =
                            it.value().toObject().value(QStringLiteral("NetworkID")).toString();
                        if (!id.isEmpty()) inUse.insert(id);
                    }
                }
                for (const QJsonValue& n : QJsonDocument::fromJson(networks.body).array()) {
                    const QJsonObject network = n.toObject();
                    const QString name = network.value(QStringLiteral("Name")).toString();
                    const QString id = network.value(QStringLiteral("Id")).toString();
                    const QJsonObject labels = network.value(QStringLiteral("Labels")).toObject();
                    if (labels.value(QString::fromLatin1(RowModel::projectLabel)).toString() != project)
                        continue;
                    if (inUse.contains(name) || inUse.contains(id)) continue;
                    const std::optional<QString> why = co_await call(
                        client, QStringLiteral("DELETE"),
                        QStringLiteral("/networks/") + urlQueryEscaped(id.isEmpty() ? name : id),
                        requestSeconds);
                    if (!self) co_return;
                    if (why)
                        networkFailures.append(QStringLiteral("network ") + name + QStringLiteral(": ") +
                                               *why);
                    else
                        ++networksRemoved;
                }
            }
        } catch (const std::exception& error) {
            networkFailures.append(exchangeFailureText(error));
        }
        if (!self) co_return;
        for (const QString& f : networkFailures)
            failed.insert(-1 - int(failed.size()), f);
    }

    m_busy.remove(project);
    emit progress(project, std::nullopt);
    if (failed.isEmpty()) {
        QString text = verb(action, true) + u' ' + project + QStringLiteral(" (") + QString::number(count) +
                       (count == 1 ? QStringLiteral(" container") : QStringLiteral(" containers"));
        if (action == ProjectAction::remove && networksRemoved > 0)
            text += QStringLiteral(", ") + QString::number(networksRemoved) +
                    (networksRemoved == 1 ? QStringLiteral(" network") : QStringLiteral(" networks"));
        emit message(text + u')', false);
    } else {
        QStringList reasons;
        for (auto it = failed.cbegin(); it != failed.cend(); ++it)
            reasons.append(it.key() >= 0 ? members[it.key()].name + u' ' + it.value() : it.value());
        emit message(project + QStringLiteral(": ") + reasons.join(QStringLiteral("; ")), true);
    }
    emit reloadWanted();
}

} // namespace tovra
