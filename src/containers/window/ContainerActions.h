#pragma once

#include "ContainerAction.h"
#include "ImageAction.h"
#include "containers/actions/TerminalCommands.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra {

// What the rows' buttons do: engine requests with a busy text (start, stop, resume, restart, remove),
// terminal windows, the browser, and removing untagged images; destructive ones ask first. Results
// come back as messages for the summary line and as requests to reload.
class ContainerActions : public QObject {
    Q_OBJECT
public:
    // Opens a terminal window for a command, DOCKER_HOST set to `command.dockerHost` (the engine the
    // window shows); `socket` is the local socket the window's own exchanges use. False when no
    // terminal could be started.
    using TerminalLauncher = std::function<bool(const TerminalCommand& command, const QString& socket)>;
    using EndpointSource = std::function<std::optional<engine::EngineEndpoint>()>;

    static constexpr auto kittyMissingMessage =
        "kitty isn't installed — Shell, Logs and Run open in kitty (install the kitty package)";

    // `client` gives the engine the window shows (none while there is none), `endpoint` where that
    // engine is as the user named it (for terminals and published ports); alerts open over
    // `alertParent`'s window.
    ContainerActions(std::function<std::shared_ptr<engine::DockerClient>()> client, EndpointSource endpoint,
                     QWidget* alertParent, QObject* parent = nullptr);

    void setTerminalLauncher(TerminalLauncher launcher) { m_openTerminal = std::move(launcher); }

    void perform(ContainerAction action, const engine::DockerContainer& container);
    void perform(ImageAction action, const engine::DockerImage& image);
    // Removes the untagged images among `images` after saying how many and how large.
    void prune(const QList<engine::DockerImage>& images);

signals:
    // The summary line's message: a busy text, an error, a result, or none to clear it.
    void message(const std::optional<QString>& text, bool isError);
    // The engine changed: both lists are to be fetched again.
    void reloadWanted();

private:
    void api(const QString& busyText, const QString& method, const QString& path, double timeout);
    QCoro::Task<> runApi(std::shared_ptr<engine::DockerClient> client, QString method, QString path,
                         double timeout);
    QCoro::Task<> runPrune(std::shared_ptr<engine::DockerClient> client);
    void openTerminal(const TerminalCommand& command);
    void removeContainer(const engine::DockerContainer& container);
    void removeImage(const engine::DockerImage& image);

    std::function<std::shared_ptr<engine::DockerClient>()> m_client;
    EndpointSource m_endpoint;
    QPointer<QWidget> m_alertParent;
    TerminalLauncher m_openTerminal;
};

} // namespace tovra
