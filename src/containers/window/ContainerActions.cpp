/*
 * Turns a click on a container or image row into an engine request, a terminal command, a log
 * window or a browser address. Requests about one container or image go through api() to the
 * coroutine runApi(); pruning has its own coroutine. Both report through message() and emit
 * reloadWanted() only after success. The client is fetched through m_client when needed, not
 * stored, so an engine that goes away while an alert is open is noticed. Code after a confirmation
 * or a co_await checks a QPointer before touching members, since this object may be gone by then.
 */
#include "ContainerActions.h"

#include "logs/LogWindow.h"

#include "Alerts.h"
#include "ExchangeFailure.h"
#include "containers/actions/ImageRemoval.h"
#include "containers/engine/UrlEscaping.h"
#include "shared/core/ByteCountFormatter.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

namespace tovra {

using engine::DockerClient;
using engine::DockerContainer;
using engine::DockerImage;
using engine::urlPathSegment;
using engine::urlQueryEscaped;

namespace {

const QString ellipsis = QStringLiteral("…");

} // namespace

// Both sources are functions called at each use, so they must stay callable as long as this object
// lives. `endpoint` may be empty, `client` may not: it is called without a check. The alert parent
// is held weakly and reads as null once destroyed.
ContainerActions::ContainerActions(std::function<std::shared_ptr<DockerClient>()> client,
                                   EndpointSource endpoint, QWidget* alertParent, QObject* parent)
    : QObject(parent), m_client(std::move(client)), m_endpoint(std::move(endpoint)),
      m_alertParent(alertParent) {}

// Callers have checked that there is a client. The busy text goes out before the request starts,
// so a result that comes at once replaces it and not the other way round.
void ContainerActions::api(const QString& busyText, const QString& method, const QString& path,
                           double timeout) {
    emit message(busyText, false);
    runApi(m_client(), method, path, timeout);
}

// The parameters are taken by value because the coroutine outlives the call that started it:
// references to the caller's temporary strings would dangle after the co_await. The shared client
// stays alive until the answer is in.
QCoro::Task<> ContainerActions::runApi(std::shared_ptr<DockerClient> client, QString method, QString path,
                                       double timeout) {
    QPointer<ContainerActions> self(this);
    std::optional<QString> failure;
    try {
        const DockerClient::Response response = co_await client->request(method, path, std::nullopt, timeout);
        // 304 (already started, already stopped) counts as a refusal too: the user sees why.
        if (!response.isSuccess()) failure = response.errorMessage();
    } catch (const std::exception& error) {
        failure = exchangeFailureText(error);
    }
    if (!self) co_return;
    if (failure) {
        emit message(failure, true);
        co_return;
    }
    // No text clears the busy message. A refused or failed request returned above, leaving its
    // error as the last message and the lists as they are.
    emit message(std::nullopt, false);
    emit reloadWanted();
}

void ContainerActions::openTerminal(const TerminalCommand& command) {
    const std::shared_ptr<DockerClient> client = m_client();
    const QString socket = client ? client->socketPath() : QString();
    // The terminal outlives this program and its tunnel: a remote engine is named by its ssh://
    // address, so the CLI in the terminal makes its own way there.
    TerminalCommand withEngine = command;
    if (const std::optional<engine::EngineEndpoint> endpoint = m_endpoint ? m_endpoint() : std::nullopt)
        withEngine.dockerHost = endpoint->dockerHost();
    else if (!socket.isEmpty())
        withEngine.dockerHost = QStringLiteral("unix://") + socket;
    // A launcher that was never set and one that returns false end alike, in the message below.
    if (m_openTerminal && m_openTerminal(withEngine, socket)) return;
    emit message(QString::fromUtf8(kittyMissingMessage), true);
}

void ContainerActions::perform(ContainerAction action, const DockerContainer& container) {
    if (!m_client()) return;
    const QString name = container.name();
    const QString containerPath = QStringLiteral("/containers/") + urlPathSegment(container.id);
    const QString post = QStringLiteral("POST");
    switch (action) {
    // The state is the one the row was listed with: "paused" resumes, "running" stops, and
    // everything else, such as "exited", starts. If the container has changed since, the engine's
    // 304 is shown as an error. Stopping gets a longer limit than resuming, as Docker gives the
    // process time to quit before killing it.
    case ContainerAction::startStop:
        if (container.state == QLatin1String("paused"))
            api(QStringLiteral("Resuming ") + name + ellipsis, post,
                containerPath + QStringLiteral("/unpause"), 30);
        else if (container.state == QLatin1String("running"))
            api(QStringLiteral("Stopping ") + name + ellipsis, post, containerPath + QStringLiteral("/stop"),
                60);
        else
            api(QStringLiteral("Starting ") + name + ellipsis, post, containerPath + QStringLiteral("/start"),
                60);
        break;
    case ContainerAction::restart:
        api(QStringLiteral("Restarting ") + name + ellipsis, post, containerPath + QStringLiteral("/restart"),
            60);
        break;
    // The lambda copies the container, as the reference may not outlive the click. With `this` as
    // context the call is dropped if this object is destroyed first.
    case ContainerAction::remove:
        // The alert runs its own event loop; open it after the row's click has been handled, since a
        // reload during the alert may show another container in that row.
        QTimer::singleShot(0, this, [this, container] { removeContainer(container); });
        break;
    case ContainerAction::shell:
        openTerminal(TerminalCommands::shell(DockerClient::cliPath(), container));
        break;
    case ContainerAction::logs:
        openTerminal(TerminalCommands::logs(DockerClient::cliPath(), container));
        break;
    case ContainerAction::history:
        openTerminal(TerminalCommands::history(DockerClient::cliPath(), container));
        break;
    case ContainerAction::showLog:
        LogWindow::open(m_client(), {{container.id, QString()}}, name + QStringLiteral(" \u2014 log"), m_alertParent);
        break;
    case ContainerAction::open: {
        const QList<int> ports = container.publishedPorts();
        if (ports.isEmpty()) return;
        QUrl address;
        address.setScheme(QStringLiteral("http"));
        // Published ports are on the engine's machine, which is not this one for a remote engine.
        const std::optional<engine::EngineEndpoint> endpoint = m_endpoint ? m_endpoint() : std::nullopt;
        address.setHost(endpoint ? endpoint->publishedPortHost() : QStringLiteral("localhost"));
        address.setPort(ports.first());
        QDesktopServices::openUrl(address);
        break;
    }
    }
}

void ContainerActions::removeContainer(const DockerContainer& container) {
    // Checked again because this runs from a timer, after perform() made its own check.
    if (!m_client()) return;
    const QString name = container.name();
    const QString informative = container.image + QStringLiteral(" · ") + container.status +
                                QStringLiteral("\nIts filesystem changes are lost; named volumes are kept.");
    QPointer<ContainerActions> self(this);
    const bool proceed =
        Alerts::confirm(m_alertParent, QStringLiteral("Remove container ") + name + QStringLiteral("?"),
                        informative, QStringLiteral("Remove"));
    // `self` must come first: m_client is a member and may be read only while this object exists.
    // The request does not ask for force, so Docker refuses to remove a running container and its
    // reason is shown.
    if (!self || !proceed || !m_client()) return;
    api(QStringLiteral("Removing ") + name + ellipsis, QStringLiteral("DELETE"),
        QStringLiteral("/containers/") + urlPathSegment(container.id), 30);
}

void ContainerActions::perform(ImageAction action, const DockerImage& image) {
    if (!m_client()) return;
    switch (action) {
    case ImageAction::run:
        openTerminal(TerminalCommands::run(DockerClient::cliPath(), image));
        break;
    case ImageAction::remove:
        // Deferred with a copy of the image, for the same reason as removing a container.
        QTimer::singleShot(0, this, [this, image] { removeImage(image); });
        break;
    }
}

void ContainerActions::removeImage(const DockerImage& image) {
    if (!m_client()) return;
    const QStringList tags = image.tags();
    QString informative = image.shortID() + QStringLiteral(" · ") + ByteCountFormatter::string(image.size);
    // A single tag needs no extra line. Tags app:1 and app:2 add "All its tags go with it: app:1,
    // app:2".
    if (tags.size() >= 2)
        informative += QStringLiteral("\nAll its tags go with it: ") + tags.join(QStringLiteral(", "));
    QPointer<ContainerActions> self(this);
    const bool proceed = Alerts::confirm(
        m_alertParent, QStringLiteral("Remove image ") + image.displayName() + QStringLiteral("?"),
        informative, QStringLiteral("Remove"));
    if (!self || !proceed || !m_client()) return;
    // Several tags go with force, as the alert said.
    api(QStringLiteral("Removing ") + image.displayName() + ellipsis, QStringLiteral("DELETE"),
        ImageRemoval::path(image), 30);
}

void ContainerActions::prune(const QList<DockerImage>& images) {
    if (!m_client()) return;
    // These figures serve the alert alone; the engine picks the images itself when it prunes. Of
    // three images, one tagged and two untagged of 100 and 50 MB, the alert counts 2 and 150 MB.
    // That is an upper limit, since images in use stay.
    qsizetype count = 0;
    qint64 bytes = 0;
    for (const DockerImage& image : images) {
        if (!image.tags().isEmpty()) continue;
        ++count;
        bytes += image.size;
    }
    // With nothing untagged the user gets a notice and no request is sent.
    if (count == 0) {
        Alerts::inform(
            m_alertParent, QStringLiteral("No unused images"),
            QStringLiteral("Every image has a tag. Remove individual images with their trash button."));
        return;
    }
    QPointer<ContainerActions> self(this);
    const bool proceed = Alerts::confirm(
        m_alertParent,
        QStringLiteral("Remove ") + QString::number(count) + QStringLiteral(" untagged image") +
            (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral("?"),
        QStringLiteral("Frees up to ") + ByteCountFormatter::string(bytes) +
            QStringLiteral(". Images used by a container are kept."),
        QStringLiteral("Remove"));
    if (!self || !proceed || !m_client()) return;
    runPrune(m_client());
}

// Separate from runApi() because the result text is made from the answer's body.
QCoro::Task<> ContainerActions::runPrune(std::shared_ptr<DockerClient> client) {
    QPointer<ContainerActions> self(this);
    // The filter is JSON, whose braces and quotes cannot stand in a query as they are: "{" is sent
    // as %7B. "dangling" limits the pruning to untagged images, matching what prune() counted.
    const QString path = QStringLiteral("/images/prune?filters=") +
                         urlQueryEscaped(QStringLiteral(R"({"dangling":["true"]})"));
    std::optional<DockerClient::Response> response;
    std::optional<QString> failure;
    try {
        response = co_await client->request(QStringLiteral("POST"), path, std::nullopt, 120);
    } catch (const std::exception& error) {
        failure = exchangeFailureText(error);
    }
    if (!self) co_return;
    if (failure) {
        emit message(failure, true);
        co_return;
    }
    // `response` holds a value here: a request that threw a standard exception has set `failure`
    // and returned above.
    if (!response->isSuccess()) {
        emit message(response->errorMessage(), true);
        co_return;
    }
    // A body that is not JSON, or lacks the number, counts as 0 bytes freed; the pruning itself
    // still succeeded, so the lists are reloaded all the same.
    const QJsonValue reclaimed =
        QJsonDocument::fromJson(response->body).object().value(QStringLiteral("SpaceReclaimed"));
    const qint64 freed = reclaimed.isDouble() ? qint64(reclaimed.toDouble()) : 0;
    emit message(QStringLiteral("Freed ") + ByteCountFormatter::string(freed), false);
    emit reloadWanted();
}

} // namespace tovra
