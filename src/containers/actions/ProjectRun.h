#pragma once

#include "ProjectAction.h"
#include "containers/engine/DockerClient.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Start, stop, restart and remove a whole compose project through the engine's API alone: its
// containers are the ones labelled with the project, started level by level in the order their
// depends_on labels give, stopped the other way round, each with its own stop timeout. One
// container's failure never stops the rest. Remove takes the containers and the project's networks
// nothing else uses, never volumes. The window's project headers and `tovra project` both run this.
namespace tovra::ProjectRun {

inline constexpr auto projectLabel = "com.docker.compose.project";

// How long a dependent waits for a service to become healthy or to finish.
inline constexpr int waitSeconds = 120;

// What went wrong with one container (or, with `container` empty, with the project's networks).
struct Failure {
    QString container;
    QString reason;
    bool operator==(const Failure&) const = default;
};

struct Result {
    // The project could not be acted on at all (its list failed, or it has no containers).
    std::optional<QString> error;
    bool listFailed = false; // that error is the engine's answer to the listing, not "no containers"
    int containers = 0;
    int networksRemoved = 0;
    QList<Failure> failures;

    bool succeeded() const { return !error && failures.isEmpty(); }
    // The window's summary: "Stopped P (3 containers)", or "P: web did not stop: …; db …".
    QString text(ProjectAction action, const QString& project) const;
};

struct Observer {
    // The step under way: "stopping 2 of 5…", "waiting for db…".
    std::function<void(const QString& text)> progress = {};
    // Asked after every exchange: false ends the run there, as when its window has gone.
    std::function<bool()> wanted = {};
};

// "starting", "stopping", … for progress texts; "Started", "Stopped", … for results.
QString verb(ProjectAction action, bool past);

QCoro::Task<Result> perform(std::shared_ptr<engine::DockerClient> client, ProjectAction action, QString project,
                            Observer observer = {});

} // namespace tovra::ProjectRun
