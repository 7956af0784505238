/*
 * Runs the containers window: it creates the view, the engine connection and the helpers for
 * actions, pulls, projects, volumes and networks, and joins them by signals. Once connected,
 * reload() fetches the lists, and the rows are either rebuilt or only given new status phrases.
 * Figures take a second path, from refreshStats() through the poller to the row list. A timer
 * repeats this while the window is visible, or retries the connection. Messages meet in
 * showMessage() and appear in the summary. The coroutines check a QPointer after waiting, because
 * the controller may be destroyed meanwhile.
 */
#include "ContainersApp.h"

#include "ContainersWindowView.h"
#include "EngineConnection.h"
#include "ExchangeFailure.h"
#include "ImagePull.h"
#include "ProjectActions.h"
#include "RowKeyboard.h"
#include "RowList.h"
#include "RowModel.h"
#include "details/DetailsPane.h"
#include "networks/NetworksTab.h"
#include "volumes/VolumesTab.h"
#include "containers/engine/StatsPoller.h"
#include "logs/LogWindow.h"
#include "shared/core/Config.h"
#include "shared/ui/ElidedLabel.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/TextEditing.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QTabBar>
#include <QTimer>
#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tovra {

using engine::DockerClient;
using engine::DockerContainer;
using engine::DockerImage;

namespace {

// Also the pace of reconnecting: while there is no engine, tick() tries the connection instead of
// refreshing.
constexpr int tickMilliseconds = 3000;

// A long list is decoded on worker threads, whose allocator arenas keep the freed answer and its JSON
// tree (tens of megabytes for thousands of containers) mapped; give it back once the list is applied.
void returnFreedMemory(qsizetype listed) {
#ifdef __GLIBC__
    // The argument is the number of containers listed; below 1000 the heap is left alone.
    // malloc_trim() belongs to glibc, hence the condition around it.
    if (listed >= 1000) malloc_trim(0);
#else
    Q_UNUSED(listed);
#endif
}

} // namespace

// Builds the helpers first, then wires them, and only then connects and starts the timer, so that
// no signal finds its receiver missing. The helpers get the client through a function, not a
// pointer, so that they can ask for the current one after a reconnect.
ContainersApp::ContainersApp(Tab tab, QObject* parent) : QObject(parent), m_tab(tab) {
    m_window = new ContainersWindowView(tab, this);
    m_connection = new EngineConnection(this);
    m_stats = new engine::StatsPoller(this);
    m_window->rowList()->setHistorySource(m_stats);
    m_pull = new ImagePull(this);
    m_actions = new ContainerActions([this] { return m_connection->client(); },
                                     [this] { return m_connection->endpoint(); }, m_window->root(), this);
    m_projects = new ProjectActions([this] { return m_connection->client(); }, m_window->root(), this);
    m_volumes = new VolumesTab([this] { return m_connection->client(); }, m_window->root(), this);
    m_networks = new NetworksTab([this] { return m_connection->client(); }, m_window->root(), this);
    // The tab is passed along so that a change in a tab not on screen leaves the rows alone.
    QObject::connect(m_volumes, &VolumesTab::changed, this, [this] { resourcesChanged(Tab::volumes); });
    QObject::connect(m_networks, &NetworksTab::changed, this, [this] { resourcesChanged(Tab::networks); });
    QObject::connect(m_volumes, &VolumesTab::message, this, &ContainersApp::showMessage);
    QObject::connect(m_networks, &NetworksTab::message, this, &ContainersApp::showMessage);
    QObject::connect(m_window->refreshButton(), &QPushButton::clicked, this, [this] {
        if (m_tab == Tab::volumes) m_volumes->refresh();
        if (m_tab == Tab::networks) m_networks->reload();
    });
    m_details = new DetailsPane;
    m_details->hide();
    m_window->setSidePane(m_details);
    QObject::connect(m_details, &DetailsPane::closeRequested, this, &ContainersApp::closeDetails);

    // The window's controls.
    QObject::connect(m_window->tabs(), &QTabBar::currentChanged, this, &ContainersApp::tabChanged);
    QObject::connect(m_window->stoppedToggle(), &QCheckBox::toggled, this, &ContainersApp::toggleStopped);
    QObject::connect(m_window->pullField(), &QLineEdit::returnPressed, this, &ContainersApp::pullTapped);
    QObject::connect(m_window->pullButton(), &QPushButton::clicked, this, &ContainersApp::pullTapped);
    QObject::connect(m_window->pruneButton(), &QPushButton::clicked, this, &ContainersApp::pruneTapped);
    QObject::connect(m_window->startDockerButton(), &QPushButton::clicked, this, &ContainersApp::startDocker);
    // The summary counts every container whatever the filter shows, so a keystroke leaves it be.
    QObject::connect(m_window, &ContainersWindowView::filterChanged, this, &ContainersApp::applyChrome);
    // The rows.
    RowList* rows = m_window->rowList();
    QObject::connect(rows, &RowList::rowSelected, this, &ContainersApp::select);
    QObject::connect(rows, &RowList::detailsRequested, this, &ContainersApp::openDetails);
    QObject::connect(rows, &RowList::volumeAction, this, [this](VolumeAction action, const QString& name) {
        if (action == VolumeAction::remove)
            m_volumes->remove(name);
        else
            copyName(name);
    });
    QObject::connect(rows, &RowList::networkAction, this, [this](NetworkAction action, const QString& name) {
        if (action == NetworkAction::remove)
            m_networks->remove(name);
        else
            copyName(name);
    });
    QObject::connect(
        rows, &RowList::containerAction, this,
        [this](ContainerAction action, const DockerContainer& container) { perform(action, container); });
    QObject::connect(rows, &RowList::imageAction, this,
                     [this](ImageAction action, const DockerImage& image) { perform(action, image); });
    QObject::connect(rows, &RowList::projectAction, m_projects, &ProjectActions::perform);
    QObject::connect(rows, &RowList::projectLogs, this, &ContainersApp::showProjectLogs);
    QObject::connect(m_projects, &ProjectActions::progress, rows, &RowList::setProjectProgress);
    QObject::connect(m_projects, &ProjectActions::message, this, &ContainersApp::showMessage);
    QObject::connect(m_projects, &ProjectActions::reloadWanted, this, [this] { reload(true); });
    // The engine.
    m_connection->setOnConnected([this] { return engineConnected(); });
    QObject::connect(m_connection, &EngineConnection::connected, this, &ContainersApp::engineFound);
    QObject::connect(m_connection, &EngineConnection::linkFailed, this, &ContainersApp::linkFailed);
    QObject::connect(m_connection, &EngineConnection::disconnected, this, &ContainersApp::engineLost);
    QObject::connect(m_connection, &EngineConnection::reloadRequested, this, [this] {
        reload(true);
        // The events that asked for the reload may be the shown container's restart or removal.
        if (detailsOpen()) m_details->refresh();
        // Or a volume or network made, removed, mounted or joined.
        if (m_tab == Tab::volumes) m_volumes->reload();
        if (m_tab == Tab::networks) m_networks->reload();
    });
    QObject::connect(m_connection, &EngineConnection::containerStarted, m_stats, &engine::StatsPoller::noteStart);
    QObject::connect(m_stats, &engine::StatsPoller::updated, this, [this] {
        m_window->rowList()->setStats(m_stats->stats());
        emit statsUpdated();
    });
    QObject::connect(m_actions, &ContainerActions::message, this, &ContainersApp::showMessage);
    QObject::connect(m_actions, &ContainerActions::reloadWanted, this, [this] { reload(true); });
    QObject::connect(m_pull, &ImagePull::progressed, this, &ContainersApp::showMessage);
    QObject::connect(m_pull, &ImagePull::finished, this, &ContainersApp::pullFinished);

    m_window->applyColors();
    updateSummary();
    QObject::connect(&Config::shared(), &Config::configDidChange, this, &ContainersApp::configChanged);
    updateChrome();
    // Comes after the handlers above are in place; an engine found at once would otherwise go
    // unnoticed.
    m_connection->connect();
    m_timer = new QTimer(this);
    m_timer->setInterval(tickMilliseconds);
    QObject::connect(m_timer, &QTimer::timeout, this, &ContainersApp::tick);
    m_timer->start();
}

ContainersApp::~ContainersApp() {
    shutdown();
}

FlippedView* ContainersApp::view() const {
    return m_window->root();
}

RowList& ContainersApp::rowList() const {
    return *m_window->rowList();
}

// --- connection and refresh ---

QCoro::Task<> ContainersApp::engineConnected() {
    QPointer<ContainersApp> self(this);
    // Another engine (or the same one back): what the tabs kept was the old one's.
    m_volumes->forget();
    m_networks->forget();
    // Only the tab on screen asks now; the other one loads when tabChanged() shows it.
    if (m_tab == Tab::volumes) m_volumes->reload();
    if (m_tab == Tab::networks) m_networks->reload();
    // refreshStats() takes its IDs from m_containers, so the list must be in first. The controller
    // may be destroyed during the wait, hence the check of self before touching any member.
    co_await reload(true);
    if (!self) co_return;
    refreshStats();
}

void ContainersApp::engineFound() {
    // The link's failure is over; any other message stays for the user to read.
    if (m_linkError && m_message == m_linkError) {
        m_message.reset();
        m_messageIsError = false;
        emit messageChanged();
    }
    m_linkError.reset();
    updateSummary();
}

void ContainersApp::linkFailed(const QString& message) {
    // Kept apart from m_message so that engineFound() can tell this failure from a later message
    // and clear only the former.
    m_linkError = message;
    showMessage(message, true);
}

void ContainersApp::engineLost() {
    closeDetails();
    m_volumes->forget();
    m_networks->forget();
    m_containers.clear();
    // Must go together with the list. With the old digest kept, an engine answering the same bytes
    // after a reconnect would count as unchanged, and the emptied list would stay empty.
    m_containersDigest.clear();
    m_images.clear();
    rebuildRows();
}

void ContainersApp::tick() {
    // A hidden or closed window costs nothing: no requests, no redraws.
    if (!view() || !view()->isVisible()) return;
    if (!m_connection->isConnected()) {
        m_connection->connect();
        return;
    }
    // Podman sends no network events (Docker does): the shown Networks tab asks again on the tick.
    if (m_tab == Tab::networks) m_networks->reload();
    // Images and Volumes get nothing from the tick; they are brought up to date elsewhere, such as
    // by reloadRequested.
    if (m_tab != Tab::containers) return;
    // A reload still under way brings the list up to date; another would only queue behind it on an
    // engine slow to list thousands of containers.
    if (m_reloadsRunning == 0) reload(false);
    refreshStats();
}

QCoro::Task<> ContainersApp::reload(bool withImages) {
    // The local shared_ptr keeps this client alive across the awaits, even if the connection lets
    // go of it meanwhile.
    const std::shared_ptr<DockerClient> client = m_connection->client();
    if (!client) co_return;
    // If this reload draws 4 and another starts before it ends, the counter stands at 5, and the
    // check after the fetches drops the lists of number 4.
    const qint64 generation = ++m_reloadGeneration;
    emit reloadStarted(withImages);
    QPointer<ContainersApp> self(this);
    ++m_reloadsRunning;
    // Runs on each way out of the coroutine, early returns included. A missed count would leave
    // m_reloadsRunning above zero and stop tick() from ever reloading again.
    const auto finished = qScopeGuard([self] {
        if (self) --self->m_reloadsRunning;
    });

    // Both fetches start now and run side by side. The containers' answer is decoded only when its
    // bytes differ from the one the shown list came from: an idle engine answers the same every time.
    QCoro::Task<DockerClient::Fresh<QList<DockerContainer>>> containersFetch =
        client->getIfChanged<QList<DockerContainer>>(QStringLiteral("/containers/json?all=1"),
                                                     m_containersDigest);
    std::optional<QCoro::Task<QList<DockerImage>>> imagesFetch;
    if (withImages) imagesFetch.emplace(client->get<QList<DockerImage>>(QStringLiteral("/images/json")));

    DockerClient::Fresh<QList<DockerContainer>> fresh;
    std::optional<QList<DockerImage>> freshImages;
    std::optional<QString> failure;
    try {
        fresh = co_await containersFetch;
        if (imagesFetch) freshImages = co_await *imagesFetch;
    } catch (const std::exception& error) {
        failure = exchangeFailureText(error);
    }
    if (!self) co_return;
    // Comes before the generation check, so an overtaken reload still reports its failure. Neither
    // list is applied, not even one that arrived, and the old digest stays, so it still matches
    // the list on screen.
    if (failure) {
        showMessage(failure, true);
        co_return;
    }
    // Only the newest reload may apply its lists; an older one that finishes late would undo it.
    if (generation != m_reloadGeneration) co_return;

    // m_images is held sorted, so the new list must be sorted before the comparison, or a mere
    // change of order would rebuild the rows.
    if (freshImages) RowModel::sortImages(*freshImages);
    if (!fresh.value) {
        // The engine's list is byte for byte the one shown: the rows stay as they are.
        if (freshImages && *freshImages != m_images) {
            m_images = std::move(*freshImages);
            rebuildRows();
        }
        co_return;
    }
    RowModel::sortContainers(*fresh.value);
    // Without an image fetch the shown images stand in for the new ones, so the comparison sees no
    // change there.
    QList<DockerImage> newImages = freshImages ? std::move(*freshImages) : m_images;
    const bool unchanged = RowModel::sameShape(m_containers, *fresh.value, m_images, newImages);

    m_containers = std::move(*fresh.value);
    // Stored only together with the list it describes. A digest kept from a dropped reload would
    // make the next answer look already shown.
    m_containersDigest = fresh.digest;
    m_images = std::move(newImages);
    QSet<QString> running;
    for (const DockerContainer& container : std::as_const(m_containers))
        if (container.state == QLatin1String("running")) running.insert(container.id);
    m_stats->retain(running);
    // A container that just started gets its figures now, not at the next tick.
    const bool newlyRunning = std::any_of(running.cbegin(), running.cend(), [this](const QString& id) {
        return !m_stats->stats().contains(id);
    });

    RowList* rows = m_window->rowList();
    // An empty row list is rebuilt even when nothing changed: the first answer of an engine
    // without containers equals the empty start, yet the empty-state text has to be refreshed.
    if (unchanged && !rows->isEmpty()) {
        // Only running containers' uptime phrases moved on: rewrite them where they stand.
        if (m_tab == Tab::containers) rows->updateStatuses(m_containers);
        updateSummary();
    } else {
        rebuildRows();
    }
    if (newlyRunning && m_tab == Tab::containers) refreshStats();
    returnFreedMemory(m_containers.size());
}

void ContainersApp::startDocker() {
    // Docker Desktop for Linux runs as a user service; the timer's retry notices its socket.
    QProcess::startDetached(QStringLiteral("systemctl"), {QStringLiteral("--user"), QStringLiteral("start"),
                                                          QStringLiteral("docker-desktop")});
    showMessage(QStringLiteral("Starting Docker Desktop…"), false);
}

void ContainersApp::refreshStats() {
    QStringList ids;
    for (const DockerContainer& container : std::as_const(m_containers))
        if (container.state == QLatin1String("running")) ids << container.id;
    m_stats->poll(m_connection->client(), ids, m_connection->statsMode());
}

// --- actions, pull and prune ---

void ContainersApp::showMessage(const std::optional<QString>& text, bool isError) {
    m_message = text;
    m_messageIsError = isError;
    updateSummary();
    emit messageChanged();
}

void ContainersApp::perform(ContainerAction action, const DockerContainer& container) {
    m_actions->perform(action, container);
}

void ContainersApp::perform(ImageAction action, const DockerImage& image) {
    m_actions->perform(action, image);
}

void ContainersApp::setTerminalLauncher(ContainerActions::TerminalLauncher launcher) {
    m_actions->setTerminalLauncher(std::move(launcher));
}

void ContainersApp::pullTapped() {
    const QString reference = m_window->pullField()->text().trimmed();
    if (reference.isEmpty() || !m_pull->start(m_connection->client(), reference)) return;
    m_window->pullButton()->setEnabled(false);
    // This also resets m_messageIsError, so an error flag found in pullFinished() was raised after
    // the pull began.
    showMessage(QStringLiteral("Pulling ") + reference + QStringLiteral("…"), false);
}

void ContainersApp::pullFinished(const QString& reference, const std::optional<QString>& failure) {
    m_window->pullButton()->setEnabled(true);
    if (failure) {
        showMessage(failure, true);
    } else if (!m_messageIsError) {
        // An error already on the line (an "error" line of the pull, or another failure meanwhile)
        // is what the user needs to read; "Pulled" would hide it.
        showMessage(QStringLiteral("Pulled ") + reference, false);
        // The field is emptied only on success, so a failed reference can be corrected and sent
        // again.
        m_window->pullField()->clear();
    }
    reload(true);
}

void ContainersApp::pruneTapped() {
    // m_tab chooses the target: the Containers and Images tabs share the last branch, which gets
    // the image list.
    if (m_tab == Tab::volumes)
        m_volumes->removeUnused();
    else if (m_tab == Tab::networks)
        m_networks->removeUnused();
    else
        m_actions->prune(m_images);
}

void ContainersApp::resourcesChanged(Tab tab) {
    // A tab not on screen needs no rebuild; tabChanged() builds its rows from the kept data when
    // it is shown.
    if (tab != m_tab) return;
    rebuildRows();
}

void ContainersApp::copyName(const QString& name) {
    QApplication::clipboard()->setText(name);
    showMessage(QStringLiteral("Copied ") + name, false);
}

// --- rows and chrome ---

void ContainersApp::rebuildRows() {
    RowList* rows = m_window->rowList();
    rows->setSelectedID(m_selectedID);
    // Tested before the tabs, so that no tab shows rows of an engine that is gone.
    if (!m_connection->isConnected())
        rows->clear();
    else if (m_tab == Tab::images)
        rows->showImages(m_images, m_containers);
    else if (m_tab == Tab::volumes)
        rows->showVolumes(m_volumes->rows());
    else if (m_tab == Tab::networks)
        rows->showNetworks(m_networks->rows());
    else
        rows->showContainers(m_containers, m_showStopped, m_stats->stats());
    updateChrome();
    m_window->layout();
}

void ContainersApp::updateSummary() {
    RowModel::SummaryState state;
    state.connected = m_connection->isConnected();
    state.tab = m_tab;
    state.message = m_message;
    state.messageIsError = m_messageIsError;
    // Where the engine is as the user named it: its socket, or the ssh:// address of a remote one.
    if (const auto& endpoint = m_connection->endpoint())
        state.socketPath = RowModel::displaySocketPath(endpoint->displayText(), QDir::homePath());
    if (m_tab == Tab::volumes) state.listText = m_volumes->listText();
    if (m_tab == Tab::networks) state.listText = m_networks->listText();
    m_window->setSummary(RowModel::summaryText(state, m_containers, m_images),
                         RowModel::summaryColor(state, Config::shared().palette));
}

void ContainersApp::select(const QString& id) {
    m_selectedID = id;
    m_window->rowList()->setSelectedID(id);
    m_window->rowList()->scrollToID(id);
    // Moves the focus off a text field, where handleKey() would treat the next key as typing.
    if (view()) view()->setFocus(Qt::OtherFocusReason);
}

void ContainersApp::configChanged() {
    m_window->applyColors();
    updateSummary();
}

void ContainersApp::updateChrome() {
    applyChrome();
    updateSummary();
}

void ContainersApp::applyChrome() {
    const bool connected = m_connection->isConnected();
    // Leaves the summary alone, unlike updateChrome(). The container count passed is the total,
    // not what the filter or the stopped toggle leaves.
    m_window->applyChrome(
        connected, m_tab,
        RowModel::emptyStateText(connected, m_tab, m_containers.size(), m_window->filterText()));
}

void ContainersApp::tabChanged() {
    const int index = m_window->tabs()->currentIndex();
    // Qt gives -1 when no tab is current; that and any index past networks fall back to
    // containers. The values of Tab must match the order of the tabs in the bar, with networks
    // last.
    m_tab = index >= 0 && index <= int(Tab::networks) ? Tab(index) : Tab::containers;
    if (m_tab != Tab::containers) closeDetails();
    m_selectedID.reset();
    m_message.reset();
    m_messageIsError = false;
    updateSummary();
    rebuildRows();
    if (m_tab == Tab::containers) refreshStats();
    if (m_tab == Tab::volumes) m_volumes->reload();
    if (m_tab == Tab::networks) m_networks->reload();
}

void ContainersApp::toggleStopped() {
    m_showStopped = m_window->stoppedToggle()->isChecked();
    // m_containers holds stopped containers too, since the request asks with all=1, so no new
    // fetch is needed.
    rebuildRows();
}

// Returns true when the key was used. Escape and Space for the details pane are tried first; what
// they don't take goes to RowKeyboard::decide(). Typing in a text field turns both off.
bool ContainersApp::handleKey(QKeyEvent* event) {
    const RowList* rows = m_window->rowList();
    const std::optional<int> selected = m_selectedID ? rows->selectableIndexOf(*m_selectedID) : std::nullopt;
    const bool editing = isTextEditor(QApplication::focusWidget());
    // The keypad flag is masked out so that a keypad key counts as plain; one pressed with Shift,
    // Ctrl, Alt or Meta does not.
    const bool plainKey = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plainKey && !editing && event->key() == Qt::Key_Escape && detailsOpen()) {
        closeDetails();
        return true;
    }
    if (plainKey && !editing && event->key() == Qt::Key_Space && m_tab == Tab::containers && selected) {
        openDetails(rows->selectableID(*selected));
        return true;
    }
    const RowKeyboard::Outcome outcome =
        RowKeyboard::decide(event->key(), event->modifiers(), editing, rows->selectableCount(), selected);
    if (outcome.select) select(rows->selectableID(*outcome.select));
    // Uses the selection from before this key, not the one outcome.select may just have made.
    if (outcome.activate && selected) m_window->rowList()->activate(rows->selectableID(*selected));
    return outcome.handled;
}

void ContainersApp::openDetails(const QString& id) {
    const std::shared_ptr<DockerClient> client = m_connection->client();
    if (!client) return;
    select(id);
    m_details->open(client, id);
    m_details->show();
    m_window->layout();
    // The selected row may have moved under the narrower column.
    m_window->rowList()->scrollToID(id);
}

void ContainersApp::closeDetails() {
    // engineLost() and tabChanged() call this without asking; returning early keeps them from
    // taking the focus when no pane is open.
    if (!m_details || m_details->isHidden()) return;
    m_details->hide();
    m_window->layout();
    if (view()) view()->setFocus(Qt::OtherFocusReason);
}

bool ContainersApp::detailsOpen() const {
    // isHidden() looks at the pane's own flag. isVisible() would also be false while the whole
    // window is hidden, and an open pane would count as closed.
    return m_details && !m_details->isHidden();
}

void ContainersApp::shutdown() {
    // The destructor comes through here as well: the member is set to null before the delete, so a
    // second pass skips this block.
    if (m_timer) {
        m_timer->stop();
        delete std::exchange(m_timer, nullptr);
    }
    m_connection->shutdown();
    m_pull->cancel();
    // The Config object is shared, so only its connections to this controller are cut; a later
    // change must not reach the window through it.
    QObject::disconnect(&Config::shared(), nullptr, this, nullptr);
}

void ContainersApp::showProjectLogs(const QString& project) {
    const std::shared_ptr<engine::DockerClient> client = m_connection->client();
    if (!client) return;
    QList<engine::DockerContainer> members;
    for (const engine::DockerContainer& container : m_containers)
        if (container.composeProject() == project) members.append(container);
    // Sorted by service, then by name, so the sources come in the same order every time; a
    // container without a service sorts under its own name.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return std::pair(a.composeService().value_or(a.name()), a.name()) <
               std::pair(b.composeService().value_or(b.name()), b.name());
    });
    // With shop-web-1 and shop-web-2 of service web and shop-db-1 of service db, the counts are
    // web 2 and db 1, and so the labels become db, shop-web-1 and shop-web-2.
    QHash<QString, int> perService;
    for (const engine::DockerContainer& container : members) ++perService[container.composeService().value_or(container.name())];
    QList<LogSource> sources;
    for (const engine::DockerContainer& container : members) {
        const QString service = container.composeService().value_or(container.name());
        // Replicas of one service are told apart by their container names.
        sources.append({container.id, perService.value(service) > 1 ? container.name() : service});
    }
    if (sources.isEmpty()) return;
    LogWindow::open(client, sources, project + QStringLiteral(" \u2014 logs"), m_window->root());
}

} // namespace tovra
