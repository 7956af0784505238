#pragma once

#include "containers/actions/ProjectAction.h"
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

// A compose project header's buttons: the whole project started, stopped, restarted or removed (see
// ProjectRun), one action per project at a time, the header showing the step under way and the
// summary what was done or what failed and why. Remove asks first.
class ProjectActions : public QObject {
    Q_OBJECT
public:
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
    QCoro::Task<> run(std::shared_ptr<engine::DockerClient> client, ProjectAction action, QString project);

    std::function<std::shared_ptr<engine::DockerClient>()> m_client;
    QPointer<QWidget> m_alertParent;
    QHash<QString, bool> m_busy;
};

} // namespace tovra
