#pragma once

#include "ProjectAction.h"
#include "containers/engine/DockerClient.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra {

// Start, stop, restart and remove a whole compose project through the engine's API alone: its
// containers are the ones labelled with the project, started level by level in the order their
// depends_on labels give, stopped the other way round, each with its own stop timeout. One
// container's failure never stops the rest; the summary names what failed and why. Remove asks
// first, then removes the containers and the project's networks nothing else uses, never volumes.
class ProjectActions : public QObject {
    Q_OBJECT
public:
    // How long a dependent waits for a service to become healthy or to finish.
    static constexpr int waitSeconds = 120;

    ProjectActions(std::function<std::shared_ptr<engine::DockerClient>()> client, QWidget* alertParent,
                   QObject* parent = nullptr);

    void perform(ProjectAction action, const QString& project);
    bool isBusy(const QString& project) const { return m_busy.contains(project); }

signals:
    // The project's header text while an action runs ("stopping 2 of 5…"); none once it is over.
    void progress(const QString& project, const std::optional<QString>& text);
    // The summary line's message: what was done, or what failed and why.
    void message(const std::optional<QString>& text, bool isError);
    void reloadWanted();

private:
    struct Member;
    QCoro::Task<> run(std::shared_ptr<engine::DockerClient> client, ProjectAction action, QString project);

    std::function<std::shared_ptr<engine::DockerClient>()> m_client;
    QPointer<QWidget> m_alertParent;
    QHash<QString, bool> m_busy;
};

} // namespace tovra
