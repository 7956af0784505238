/*
 * Turns a parsed shell, exec or run into a command line for the docker program, then gives the
 * process over to it. check() judges the name without asking the engine, command() looks the
 * target up through the engine and builds a TerminalCommand, and replaceWith() consumes that
 * result. The lookup has to come before the handover, since no code here runs afterwards. Failures
 * up to that point are thrown: UsageError for a bad name, DockerError for an absent program, a
 * stopped container or an answer without an Id.
 */
#include "ContainerSessions.h"

#include "EngineTarget.h"
#include "Output.h"
#include "ProcessReplacement.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerError.h"
#include "containers/engine/DockerImage.h"
#include "containers/engine/UrlEscaping.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <cstdlib>
#include <unistd.h>

namespace tovra::cli::ContainerSessions {

using engine::DockerClient;
using engine::DockerContainer;
using engine::DockerError;
using engine::DockerImage;
using engine::urlPathSegment;

namespace {

// Text that is no JSON object gives an empty object rather than an error, so both callers test Id.
QJsonObject inspect(const EngineTarget& engine, const QString& path) {
    return QJsonDocument::fromJson(engine.get(path)).object();
}

DockerContainer runningContainer(const EngineTarget& engine, const QString& name) {
    const QJsonObject object = inspect(engine, QStringLiteral("/containers/") + urlPathSegment(name) + QStringLiteral("/json"));
    DockerContainer container;
    container.id = object.value(QStringLiteral("Id")).toString();
    container.names = {object.value(QStringLiteral("Name")).toString()};
    if (container.id.isEmpty()) throw DockerError(name + QStringLiteral(": the engine's answer names no container"));
    // A missing State reads as an empty status and is refused like a stopped container, only
    // without the bracketed word, as in "(exited)".
    const QString status = object.value(QStringLiteral("State")).toObject().value(QStringLiteral("Status")).toString();
    if (status != QLatin1String("running"))
        throw DockerError(container.name() + QStringLiteral(" is not running") +
                          (status.isEmpty() ? QString() : QStringLiteral(" (") + status + u')') +
                          QStringLiteral(": start it with tovra start ") + container.commandName());
    return container;
}

DockerImage image(const EngineTarget& engine, const QString& reference) {
    const QJsonObject object = inspect(engine, QStringLiteral("/images/") + urlPathSegment(reference) + QStringLiteral("/json"));
    DockerImage image;
    image.id = object.value(QStringLiteral("Id")).toString();
    // A null or absent RepoTags becomes an empty list and is accepted; the Id alone decides
    // whether there is an image.
    image.repoTags = object.value(QStringLiteral("RepoTags")).toVariant().toStringList();
    if (image.id.isEmpty()) throw DockerError(reference + QStringLiteral(": the engine's answer names no image"));
    return image;
}

} // namespace

bool handles(const QString& commandName) {
    return commandName == QLatin1String("shell") || commandName == QLatin1String("exec") || commandName == QLatin1String("run");
}

void check(const Invocation& invocation) {
    const QString& name = invocation.command->name;
    // The first argument of run is an image reference, which may hold "/" and ":"; the container
    // rule would refuse repo/app:1.
    if (name == QLatin1String("run")) return;
    // The same rule the window keeps for the names it hands to the CLI: what passes can only be a
    // container, never one of the CLI's options or shell words.
    const QString container = invocation.arguments.first();
    if (!DockerContainer::isValidName(container))
        throw UsageError(QStringLiteral("not a container name: ") + container +
                         QStringLiteral(" (a letter or digit, then letters, digits, \"_\", \".\" and \"-\")"));
}

TerminalCommand command(const EngineTarget& engine, const Invocation& invocation) {
    // A path with a slash is taken as it stands; a bare name must be found on PATH, and its
    // absence is reported before the engine is asked.
    const QString cli = DockerClient::cliPath();
    if (!cli.contains(QLatin1Char('/')) && QStandardPaths::findExecutable(cli).isEmpty())
        throw DockerError(QStringLiteral("the docker command-line program is not installed: shell, exec and run hand over to it"));
    // Asked for a pseudo-terminal only where there is one to give it; a pipe gets the plain streams.
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    // Whatever is neither run nor shell is taken for exec, so a name added to handles() needs its
    // own branch here.
    const QString& name = invocation.command->name;
    const QString target = invocation.arguments.first();
    TerminalCommand result;
    if (name == QLatin1String("run"))
        result = TerminalCommands::run(cli, image(engine, target), invocation.afterDashes, terminal);
    else if (name == QLatin1String("shell"))
        result = TerminalCommands::shell(cli, runningContainer(engine, target), terminal);
    else
        result = TerminalCommands::exec(cli, runningContainer(engine, target), invocation.afterDashes, terminal);
    // As the window's terminals: an ssh:// engine by its address, so the CLI makes its own way there.
    result.dockerHost = engine.endpoint().dockerHost();
    return result;
}

void replaceWith(const TerminalCommand& command) {
    ::setenv("DOCKER_HOST", command.dockerHost.toLocal8Bit().constData(), 1);
    // The environment has to be set by now, because the CLI that takes over this process finds its
    // engine through it.
    ProcessReplacement::replaceWith(command.arguments);
}

} // namespace tovra::cli::ContainerSessions
