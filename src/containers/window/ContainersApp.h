#pragma once

#include "ContainerAction.h"
#include "ImageAction.h"
#include "Tab.h"
#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"
#include "containers/engine/DockerStats.h"
#include "shared/ui/FlippedView.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTabBar;
class QTimer;
class QWidget;

namespace tovra {

class RowHost;

// The controller of the containers window: keeps the connection to the engine, follows its events,
// refreshes the lists and the live figures, runs the row actions, pulls and prunes images, and builds,
// places and colours the window's controls and rows. Lives on the main thread; everything it starts
// in the background comes back there and checks that the controller still exists.
class ContainersApp : public QObject {
    Q_OBJECT
public:
    // Opens a terminal window: title, command line (program first), hold it open after the command
    // ends, and the engine socket its DOCKER_HOST points at. False when no terminal could be started.
    using TerminalLauncher = std::function<bool(const QString& title, const QStringList& arguments, bool hold,
                                                const QString& socket)>;

    // The running pull's per-layer figures: layer id → (current bytes, total bytes).
    struct PullProgress {
        QHash<QString, std::pair<double, double>> layers;
        bool failed = false; // an "error" line arrived

        // " 42%" over the layers that reported a total; empty before any did.
        QString percentText() const;
    };

    // The request path that pulls a typed reference: a digest reference whole, otherwise image and
    // tag split at the last ":" unless that colon belongs to a registry address.
    static QString pullPath(const QString& reference);

    static constexpr auto kittyMissingMessage =
        "kitty isn't installed — Shell, Logs and Run open in kitty (install the kitty package)";

    explicit ContainersApp(Tab tab, QObject* parent = nullptr);
    ~ContainersApp() override;

    FlippedView* view() const { return m_view; }

    // --- connection and refresh ---
    void connect();
    void setDisconnected();
    QCoro::Task<> reload(bool images);
    void startEvents();
    void scheduleReload();
    void startDocker();
    void refreshStats();

    // --- actions ---
    void perform(ContainerAction action, const engine::DockerContainer& container);
    void perform(ImageAction action, const engine::DockerImage& image);
    void pullTapped();
    void pruneTapped();
    void setTerminalLauncher(TerminalLauncher launcher) { m_openTerminal = std::move(launcher); }

    // --- rows and chrome ---
    QList<engine::DockerContainer> visibleContainers() const;
    void rebuildRows();
    void updateSummary();
    void select(const QString& id);
    void layout();
    void applyColors();
    void configChanged();
    void updateChrome();
    void tabChanged();
    void toggleStopped();
    int titlebarInset() const;
    bool handleKey(QKeyEvent* event);
    void shutdown();

    // --- state, for the shell, the self-check and tests ---
    Tab tab() const { return m_tab; }
    bool isConnected() const { return m_connected; }
    bool isConnecting() const { return m_connecting; }
    bool showStopped() const { return m_showStopped; }
    const std::shared_ptr<engine::DockerClient>& client() const { return m_client; }
    bool hasEventStream() const { return m_events != nullptr; }
    bool isPulling() const { return m_pull != nullptr; }
    const QList<engine::DockerContainer>& containers() const { return m_containers; }
    const QList<engine::DockerImage>& images() const { return m_images; }
    const QHash<QString, engine::DockerStats>& stats() const { return m_stats; }
    bool statsInFlight() const { return m_statsInFlight; }
    const std::optional<QString>& selectedID() const { return m_selectedID; }
    const std::optional<QString>& message() const { return m_message; }
    bool messageIsError() const { return m_messageIsError; }
    qint64 reloadGeneration() const { return m_reloadGeneration; }
    const QList<QWidget*>& rows() const { return m_rows; }
    QScrollArea* scroll() const { return m_scroll; }
    QLabel* heading() const { return m_heading; }
    QTabBar* tabs() const { return m_tabs; }
    QLabel* summary() const { return m_summary; }
    QCheckBox* stoppedToggle() const { return m_stoppedToggle; }
    QLineEdit* pullField() const { return m_pullField; }
    QPushButton* pullButton() const { return m_pullButton; }
    QPushButton* pruneButton() const { return m_pruneButton; }
    QPushButton* startDockerButton() const { return m_startDockerButton; }
    QLabel* emptyLabel() const { return m_empty; }

signals:
    // A reload began fetching (after the client check); `images` tells whether it fetches images too.
    void reloadStarted(bool images);
    // The summary line's message was set or cleared.
    void messageChanged();
    // A statistics poll has merged its answers and updated the rows.
    void statsUpdated();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<> ping(std::shared_ptr<engine::DockerClient> client);
    void tick();
    QCoro::Task<> fetchStats(std::shared_ptr<engine::DockerClient> client, QString id,
                             std::shared_ptr<int> remaining);
    void finishStats();
    void api(const QString& busyText, const QString& method, const QString& path, double timeout);
    QCoro::Task<> runApi(std::shared_ptr<engine::DockerClient> client, QString method, QString path,
                         double timeout);
    QCoro::Task<> prune(std::shared_ptr<engine::DockerClient> client);
    void pullLine(const QString& reference, PullProgress& progress, const QByteArray& line);
    void pullEnded(const QString& reference, const PullProgress& progress,
                   const std::optional<engine::DockerClient::Response>& response,
                   const std::optional<engine::DockerError>& error);
    void openTerminal(const QString& title, const QStringList& arguments, bool hold);
    void removeContainer(const engine::DockerContainer& container);
    void removeImage(const engine::DockerImage& image);
    void showMessage(const std::optional<QString>& text, bool isError);

    // Fields in the order the window's description lists them.
    QPointer<FlippedView> m_view;
    std::shared_ptr<engine::DockerClient> m_client;
    std::shared_ptr<engine::DockerStream> m_events;
    std::shared_ptr<engine::DockerStream> m_pull;
    QTimer* m_timer = nullptr;
    bool m_reloadPending = false;
    Tab m_tab;
    bool m_showStopped = false;
    QList<engine::DockerContainer> m_containers;
    QList<engine::DockerImage> m_images;
    QHash<QString, engine::DockerStats> m_stats;
    bool m_statsInFlight = false;
    std::optional<QString> m_selectedID;
    std::optional<QString> m_message;
    bool m_messageIsError = false;
    bool m_connected = false;
    QScrollArea* m_scroll = nullptr;
    FlippedView* m_doc = nullptr;
    QLabel* m_heading = nullptr;
    QTabBar* m_tabs = nullptr;
    QLabel* m_summary = nullptr;
    QCheckBox* m_stoppedToggle = nullptr;
    QLineEdit* m_pullField = nullptr;
    QPushButton* m_pullButton = nullptr;
    QPushButton* m_pruneButton = nullptr;
    QPushButton* m_startDockerButton = nullptr;
    QList<QWidget*> m_rows;
    QLabel* m_empty = nullptr;
    double m_rowHeight = 50;
    bool m_connecting = false;
    qint64 m_reloadGeneration = 0;

    // The rows' common parent, replaced whole on every rebuild.
    RowHost* m_rowHost = nullptr;
    TerminalLauncher m_openTerminal;
};

} // namespace tovra
