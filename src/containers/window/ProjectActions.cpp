/*
 * Runs one action at a time on a compose project and reports its steps, its result and the need to
 * reload through signals. perform() checks that the project is free and asks before a removal;
 * run() marks the project busy, awaits the work and frees it again. The client is fetched through
 * a function at each use, since the engine connection can change in between.
 */
#include "ProjectActions.h"

#include "Alerts.h"
#include "containers/actions/ProjectRun.h"

#include <QTimer>

namespace tovra {

using engine::DockerClient;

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
        // Everything is checked again because the alert's event loop let other work run: this
        // object may be gone, the client lost or another action begun on the project.
        if (!self || !proceed || !m_client() || isBusy(project)) return;
        run(m_client(), ProjectAction::remove, project);
    });
}

QCoro::Task<> ProjectActions::run(std::shared_ptr<DockerClient> client, ProjectAction action,
                                  QString project) {
    QPointer<ProjectActions> self(this);
    // Runs before the first wait, so a second click already finds the project busy. isBusy() looks
    // only at the key, not at the value.
    m_busy.insert(project, true);
    ProjectRun::Observer observer;
    observer.progress = [self, project](const QString& text) {
        if (self) emit self->progress(project, text);
    };
    // Once the window has gone, no further container is touched.
    observer.wanted = [self] { return !self.isNull(); };
    const ProjectRun::Result result = co_await ProjectRun::perform(std::move(client), action, project, observer);
    if (!self) co_return;
    // Freed before the signals, so a slot that starts another action on this project is not
    // refused.
    m_busy.remove(project);
    emit progress(project, std::nullopt);
    emit message(result.text(action, project), !result.succeeded());
    // A project that could not even be listed changed nothing.
    if (!result.error) emit reloadWanted();
}

} // namespace tovra
