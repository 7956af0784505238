#pragma once

#include "ContainerAction.h"
#include "ContainerActions.h"
#include "ImageAction.h"
#include "Tab.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"

#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QKeyEvent;
class QTimer;

namespace tovra {

class EngineConnection;
class FlippedView;
class ContainersWindowView;
class DetailsPane;
class NetworksTab;
class VolumesTab;
class ImagePull;
class ProjectActions;
class RowList;
namespace engine {
class StatsPoller;
}

// The controller of the containers window. It wires the parts together: the engine connection and
// its events, the 3-second tick, the reload that applies fresh lists to the rows, the statistics
// poller, the actions, the image pull, and the window's controls; and it keeps the state they share
// (tab, filter, lists, selection, the summary's message). Lives on the main thread; everything it
// starts in the background comes back there and checks that the controller still exists.
class ContainersApp : public QObject {
    Q_OBJECT
public:
    explicit ContainersApp(Tab tab, QObject* parent = nullptr);
    ~ContainersApp() override;

    // The root view for the window.
    FlippedView* view() const;

    // --- refresh ---
    // Fetches the containers (and the images), applies the newest answer: the status column in place
    // when only running containers' uptimes moved, else rebuilt rows.
    QCoro::Task<> reload(bool images);
    void refreshStats();

    // --- actions, pull and prune ---
    void perform(ContainerAction action, const engine::DockerContainer& container);
    void perform(ImageAction action, const engine::DockerImage& image);
    void pullTapped();
    void pruneTapped();
    void startDocker();
    // The project's containers' logs merged in one window, each line after its service.
    void showProjectLogs(const QString& project);
    void setTerminalLauncher(ContainerActions::TerminalLauncher launcher);

    // --- rows and chrome ---
    void rebuildRows();
    void updateSummary();
    void select(const QString& id);
    void configChanged();
    void updateChrome();
    // The controls shown and the empty state, for the list as it is now.
    void applyChrome();
    void tabChanged();
    void toggleStopped();
    bool handleKey(QKeyEvent* event);
    void shutdown();

    // --- the details pane ---
    // Shows the pane beside the list for this container (the list narrows); Escape closes it.
    void openDetails(const QString& id);
    void closeDetails();
    bool detailsOpen() const;
    DetailsPane& detailsPane() const { return *m_details; }

    // --- the Volumes and Networks tabs ---
    VolumesTab& volumesTab() const { return *m_volumes; }
    NetworksTab& networksTab() const { return *m_networks; }

    // --- the parts and the shared state ---
    ContainersWindowView& window() const { return *m_window; }
    RowList& rowList() const;
    EngineConnection& connection() const { return *m_connection; }
    engine::StatsPoller& statsPoller() const { return *m_stats; }
    ImagePull& imagePull() const { return *m_pull; }
    ProjectActions& projectActions() const { return *m_projects; }
    Tab tab() const { return m_tab; }
    bool showStopped() const { return m_showStopped; }
    const QList<engine::DockerContainer>& containers() const { return m_containers; }
    const QList<engine::DockerImage>& images() const { return m_images; }
    const std::optional<QString>& selectedID() const { return m_selectedID; }
    const std::optional<QString>& message() const { return m_message; }
    bool messageIsError() const { return m_messageIsError; }

signals:
    // A reload began fetching (after the client check); `images` tells whether it fetches images too.
    void reloadStarted(bool images);
    // The summary line's message was set or cleared.
    void messageChanged();
    // A statistics poll has merged its answers and updated the rows.
    void statsUpdated();

private:
    QCoro::Task<> engineConnected();
    void engineFound();
    void linkFailed(const QString& message);
    void engineLost();
    void tick();
    void showMessage(const std::optional<QString>& text, bool isError);
    void pullFinished(const QString& reference, const std::optional<QString>& failure);
    // The shown tab's list changed (Volumes or Networks): its rows again.
    void resourcesChanged(Tab tab);
    void copyName(const QString& name);

    ContainersWindowView* m_window = nullptr;
    EngineConnection* m_connection = nullptr;
    engine::StatsPoller* m_stats = nullptr;
    ImagePull* m_pull = nullptr;
    ContainerActions* m_actions = nullptr;
    ProjectActions* m_projects = nullptr;
    DetailsPane* m_details = nullptr;
    VolumesTab* m_volumes = nullptr;
    NetworksTab* m_networks = nullptr;
    QTimer* m_timer = nullptr;
    Tab m_tab;
    bool m_showStopped = false;
    QList<engine::DockerContainer> m_containers;
    // Digest of the engine's answer that m_containers was decoded from; empty when there is none.
    QByteArray m_containersDigest;
    QList<engine::DockerImage> m_images;
    std::optional<QString> m_selectedID;
    std::optional<QString> m_message;
    bool m_messageIsError = false;
    // SSH's reason the remote engine could not be reached, while it is the summary's message.
    std::optional<QString> m_linkError;
    qint64 m_reloadGeneration = 0;
    int m_reloadsRunning = 0;
};

} // namespace tovra
