/*
 * Lists compose projects and starts, stops, restarts or removes them through the container engine.
 * Listing asks for the containers that carry the project label and counts them by project. The
 * other commands take the projects named one after another, wait for each to finish and print its
 * outcome before the next begins. A project that fails does not stop the rest, but makes the exit
 * status 1.
 */
#include "ProjectCommands.h"

#include "EngineTarget.h"
#include "Output.h"
#include "containers/actions/ProjectRun.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/UrlEscaping.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <memory>

namespace tovra::cli::ProjectCommands {

using engine::DockerContainer;

namespace {

int list(const EngineTarget& engine, const Invocation& invocation) {
    // A bare label key in the filter matches containers that carry the label with any value. all=1
    // brings in stopped containers too; without it a project with nothing running would be missing
    // from the list.
    const QString hasLabel = QStringLiteral(R"({"label":["%1"]})").arg(QString::fromLatin1(ProjectRun::projectLabel));
    const QList<DockerContainer> containers = DockerContainer::listFromJson(
        engine.get(QStringLiteral("/containers/json?all=1&filters=") + engine::urlQueryEscaped(hasLabel)));
    struct Counts {
        int containers = 0;
        int running = 0;
    };
    QMap<QString, Counts> projects; // sorted by name, as the window orders its groups
    for (const DockerContainer& container : containers) {
        const std::optional<QString> project = container.composeProject();
        if (!project) continue;
        // The first container of a project creates its entry with both counts at 0. Three
        // containers of which one runs end as 3 and 1.
        Counts& counts = projects[*project];
        ++counts.containers;
        if (container.state == QLatin1String("running")) ++counts.running;
    }
    // Tested before quiet, so --json wins when both are given. It writes one object per project,
    // not an array.
    if (invocation.json()) {
        for (auto it = projects.cbegin(); it != projects.cend(); ++it)
            Output::json({{QStringLiteral("name"), it.key()},
                          {QStringLiteral("containers"), it->containers},
                          {QStringLiteral("running"), it->running}});
        return 0;
    }
    if (invocation.quiet()) {
        for (auto it = projects.cbegin(); it != projects.cend(); ++it) Output::line(it.key());
        return 0;
    }
    Output::Table table({QStringLiteral("NAME"), QStringLiteral("CONTAINERS"), QStringLiteral("RUNNING")});
    for (auto it = projects.cbegin(); it != projects.cend(); ++it)
        table.add({it.key(), QString::number(it->containers), QString::number(it->running)});
    table.print();
    return 0;
}

ProjectAction actionOf(const QString& commandName) {
    // What follows the first space: "project restart" gives "restart".
    const QString verb = commandName.section(QLatin1Char(' '), 1);
    if (verb == QLatin1String("start")) return ProjectAction::start;
    if (verb == QLatin1String("stop")) return ProjectAction::stop;
    if (verb == QLatin1String("restart")) return ProjectAction::restart;
    // Every verb not matched above ends here as a removal, so a new verb needs its own line before
    // this one.
    return ProjectAction::remove;
}

int act(const EngineTarget& engine, const Invocation& invocation) {
    const ProjectAction action = actionOf(invocation.command->name);
    // One client, shared by the runs for all the projects named.
    const auto client = std::make_shared<engine::DockerClient>(engine.client());
    int status = 0;
    for (const QString& project : invocation.arguments) {
        ProjectRun::Observer observer;
        // The steps only mean something while they are drawn in place; a log gets the outcome.
        if (Output::stderrIsTerminal())
            observer.progress = [&project](const QString& text) { Output::progress(project + QStringLiteral(": ") + text); };
        // Blocks until the whole action is done. The observer's reference to `project` therefore
        // stays valid for as long as it can be called in this run.
        const ProjectRun::Result result = QCoro::waitFor(ProjectRun::perform(client, action, project, observer));
        Output::endProgress();
        if (!result.succeeded()) {
            const QString text = result.text(action, project);
            // Every other text names the project already.
            Output::error(result.listFailed ? project + QStringLiteral(": ") + text : text);
            // Stays 1 even if later projects succeed: with "a" failing and "b" succeeding, "b" is
            // still printed and the command returns 1.
            status = 1;
            continue;
        }
        if (invocation.json()) {
            QJsonObject object{{QStringLiteral("name"), project},
                               {QStringLiteral("action"), invocation.command->name.section(QLatin1Char(' '), 1)},
                               {QStringLiteral("containers"), result.containers}};
            // Present for a removal alone, so a script should not expect the key after the other
            // actions.
            if (action == ProjectAction::remove) object.insert(QStringLiteral("networksRemoved"), result.networksRemoved);
            Output::json(object);
        } else {
            Output::line(project);
        }
    }
    return status;
}

} // namespace

// The space is part of the prefix, so "project" alone is not taken and a verb can be cut from each
// name that is.
bool handles(const QString& commandName) {
    return commandName.startsWith(QLatin1String("project "));
}

int run(const EngineTarget& engine, const Invocation& invocation) {
    if (invocation.command->name == QLatin1String("project ls")) return list(engine, invocation);
    return act(engine, invocation);
}

} // namespace tovra::cli::ProjectCommands
