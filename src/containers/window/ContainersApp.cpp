#include "ContainersApp.h"

#include "ContainerRowView.h"
#include "ContainersLayout.h"
#include "GroupHeaderView.h"
#include "ImageRowView.h"
#include "RowHost.h"
#include "RowKeyboard.h"
#include "RowModel.h"
#include "WindowFonts.h"
#include "containers/engine/UrlEscaping.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Config.h"
#include "shared/ui/FlippedView.h"
#include "shared/ui/MainWindow.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <cmath>

namespace tovra {

using engine::DockerClient;
using engine::DockerContainer;
using engine::DockerError;
using engine::DockerImage;
using engine::DockerStats;
using engine::DockerStream;
using engine::urlQueryEscaped;

namespace {

constexpr int tickMilliseconds = 3000;
constexpr int debounceMilliseconds = 300;
const QString ellipsis = QStringLiteral("…");

// The image id without its digest prefix, cut to the 12 characters people recognise.
QString shortID(const QString& id) {
    return QString(id).remove(QStringLiteral("sha256:")).left(12);
}

// What the summary line shows for a failed exchange: the engine client's own text, else the
// platform's.
QString failureText(const std::exception& error) {
    if (const auto* docker = dynamic_cast<const DockerError*>(&error)) return docker->message();
    return QString::fromLocal8Bit(error.what());
}

// Single quotes protect everything but a single quote itself, which must leave the quoted text,
// be escaped, and re-enter it; otherwise a container name could end the quoting and run commands.
QString shellQuoted(const QString& text) {
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
           QLatin1Char('\'');
}

bool isTextEditor(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// A modal question whose first button proceeds; returns whether it was chosen.
bool confirm(QWidget* parent, const QString& text, const QString& informative, const QString& proceed) {
    QMessageBox alert(parent ? parent->window() : nullptr);
    // The window's theme, not the desktop's default.
    if (parent) alert.setPalette(parent->palette());
    alert.setIcon(QMessageBox::Warning);
    alert.setText(text);
    alert.setInformativeText(informative);
    QPushButton* first = alert.addButton(proceed, QMessageBox::AcceptRole);
    alert.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(first);
    alert.exec();
    return alert.clickedButton() == first;
}

void inform(QWidget* parent, const QString& text, const QString& informative) {
    QMessageBox alert(parent ? parent->window() : nullptr);
    if (parent) alert.setPalette(parent->palette());
    alert.setIcon(QMessageBox::Information);
    alert.setText(text);
    alert.setInformativeText(informative);
    alert.exec();
}

} // namespace

// --- pull helpers ---

QString ContainersApp::PullProgress::percentText() const {
    double current = 0, total = 0;
    for (const auto& [layerCurrent, layerTotal] : layers) {
        current += layerCurrent;
        total += layerTotal;
    }
    if (total <= 0) return {};
    return QStringLiteral(" %1%").arg(std::round(current / total * 100), 0, 'f', 0);
}

QString ContainersApp::pullPath(const QString& reference) {
    const QString prefix = QStringLiteral("/images/create?fromImage=");
    if (reference.contains(QLatin1Char('@'))) return prefix + urlQueryEscaped(reference);
    QString image = reference, tag = QStringLiteral("latest");
    const qsizetype colon = reference.lastIndexOf(QLatin1Char(':'));
    // "registry:5000/name" has a colon, but it separates a host from its port, not a tag.
    if (colon >= 0 && !reference.mid(colon).contains(QLatin1Char('/'))) {
        image = reference.left(colon);
        tag = reference.mid(colon + 1);
    }
    return prefix + urlQueryEscaped(image) + QStringLiteral("&tag=") + urlQueryEscaped(tag);
}

// --- construction ---

ContainersApp::ContainersApp(Tab tab, QObject* parent) : QObject(parent), m_tab(tab) {
    m_heading = new QLabel(QStringLiteral("Containers"));
    m_tabs = new QTabBar;
    m_summary = new QLabel;
    m_stoppedToggle = new QCheckBox(QStringLiteral("Show stopped"));
    m_pullField = new QLineEdit;
    m_pullButton = new QPushButton(QStringLiteral("Pull"));
    m_pruneButton = new QPushButton(QStringLiteral("Remove unused…"));
    m_startDockerButton = new QPushButton(QStringLiteral("Start Docker"));
    m_empty = new QLabel;

    m_view = new FlippedView;
    m_scroll = new QScrollArea(m_view);
    m_doc = new FlippedView;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setWidget(m_doc);
    m_doc->setAutoFillBackground(false);
    // The root view takes the keyboard after a click on a row, so arrows and Return reach handleKey.
    m_view->setFocusPolicy(Qt::StrongFocus);
    m_view->resize(920, 560);
    m_view->installEventFilter(this);
    QPointer<ContainersApp> self(this);
    m_view->onLayout = [self] {
        if (self) self->layout();
    };

    m_heading->setFont(WindowFonts::system(22, QFont::DemiBold));
    m_tabs->addTab(QStringLiteral("Containers"));
    m_tabs->addTab(QStringLiteral("Images"));
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    m_tabs->setCurrentIndex(tab == Tab::images ? 1 : 0);
    m_summary->setFont(WindowFonts::system(12.5));
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setMinimumWidth(0);
    m_pullField->setPlaceholderText(QStringLiteral("image to pull, e.g. postgres:17"));
    m_pullField->setFont(WindowFonts::system(12.5));
    m_empty->setFont(WindowFonts::system(13));
    m_empty->setWordWrap(true);
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    QObject::connect(m_tabs, &QTabBar::currentChanged, this, &ContainersApp::tabChanged);
    QObject::connect(m_stoppedToggle, &QCheckBox::toggled, this, &ContainersApp::toggleStopped);
    QObject::connect(m_pullField, &QLineEdit::returnPressed, this, &ContainersApp::pullTapped);
    QObject::connect(m_pullButton, &QPushButton::clicked, this, &ContainersApp::pullTapped);
    QObject::connect(m_pruneButton, &QPushButton::clicked, this, &ContainersApp::pruneTapped);
    QObject::connect(m_startDockerButton, &QPushButton::clicked, this, &ContainersApp::startDocker);

    for (QWidget* control :
         {static_cast<QWidget*>(m_heading), static_cast<QWidget*>(m_tabs), static_cast<QWidget*>(m_summary),
          static_cast<QWidget*>(m_stoppedToggle), static_cast<QWidget*>(m_pullField),
          static_cast<QWidget*>(m_pullButton), static_cast<QWidget*>(m_pruneButton),
          static_cast<QWidget*>(m_startDockerButton), static_cast<QWidget*>(m_empty)})
        control->setParent(m_doc);

    applyColors();
    QObject::connect(&Config::shared(), &Config::configDidChange, this, &ContainersApp::configChanged);
    updateChrome();
    connect();
    m_timer = new QTimer(this);
    m_timer->setInterval(tickMilliseconds);
    QObject::connect(m_timer, &QTimer::timeout, this, &ContainersApp::tick);
    m_timer->start();
}

ContainersApp::~ContainersApp() {
    shutdown();
    // A window that took the root view deletes it with itself; otherwise it is ours.
    if (m_view && !m_view->parent()) delete m_view;
}

bool ContainersApp::eventFilter(QObject* watched, QEvent* event) {
    // Controls measure their natural sizes with the style they get when first shown.
    if (watched == m_view && event->type() == QEvent::Show) layout();
    return QObject::eventFilter(watched, event);
}

// --- connection and refresh ---

void ContainersApp::connect() {
    if (m_connecting) return;
    std::shared_ptr<DockerClient> found = DockerClient::discover();
    if (!found) {
        setDisconnected();
        return;
    }
    m_client = found;
    m_connecting = true;
    ping(std::move(found));
}

QCoro::Task<> ContainersApp::ping(std::shared_ptr<DockerClient> client) {
    QPointer<ContainersApp> self(this);
    bool answered = false;
    try {
        const DockerClient::Response response =
            co_await client->request(QStringLiteral("GET"), QStringLiteral("/_ping"), std::nullopt, 3);
        answered = response.isSuccess();
    } catch (...) {
        // No answer: the disconnected window explains the situation without a message.
    }
    if (!self) co_return;
    if (!answered) {
        if (!m_connected) setDisconnected();
        m_connecting = false;
        co_return;
    }
    m_connected = true;
    updateSummary();
    startEvents();
    co_await reload(true);
    if (!self) co_return;
    refreshStats();
    m_connecting = false;
}

void ContainersApp::setDisconnected() {
    m_connected = false;
    if (m_events) {
        const std::shared_ptr<DockerStream> events = std::exchange(m_events, nullptr);
        events->cancel();
    }
    m_containers.clear();
    m_images.clear();
    rebuildRows();
}

void ContainersApp::tick() {
    // A hidden or closed window costs nothing: no requests, no redraws.
    if (!m_view || !m_view->isVisible()) return;
    if (!m_connected) {
        connect();
        return;
    }
    if (m_tab != Tab::containers) return;
    reload(false);
    refreshStats();
}

void ContainersApp::startEvents() {
    if (!m_client || m_events) return;
    const QString path = QStringLiteral("/events?filters=") +
                         urlQueryEscaped(QStringLiteral(R"({"type":["container","image"]})"));
    QPointer<ContainersApp> self(this);
    // The end handler must recognise its own stream, which does not exist yet when it is made.
    auto stream = std::make_shared<std::weak_ptr<DockerStream>>();
    m_events = m_client->stream(
        QStringLiteral("GET"), path, this,
        [self](const QByteArray&) {
            if (self) self->scheduleReload();
        },
        [self, stream](std::optional<DockerClient::Response>, std::optional<DockerError>) {
            if (!self || !self->m_events || stream->lock() != self->m_events) return;
            // The stream doubles as the liveness check: its end means the engine is gone.
            self->m_events.reset();
            self->setDisconnected();
        });
    *stream = m_events;
}

void ContainersApp::scheduleReload() {
    if (m_reloadPending) return;
    m_reloadPending = true;
    QTimer::singleShot(debounceMilliseconds, this, [this] {
        m_reloadPending = false;
        reload(true);
    });
}

QCoro::Task<> ContainersApp::reload(bool withImages) {
    if (!m_client) co_return;
    const qint64 generation = ++m_reloadGeneration;
    emit reloadStarted(withImages);
    QPointer<ContainersApp> self(this);
    const std::shared_ptr<DockerClient> client = m_client;

    // Both fetches start now and run side by side.
    QCoro::Task<QList<DockerContainer>> containersFetch =
        client->get<QList<DockerContainer>>(QStringLiteral("/containers/json?all=1"));
    std::optional<QCoro::Task<QList<DockerImage>>> imagesFetch;
    if (withImages) imagesFetch.emplace(client->get<QList<DockerImage>>(QStringLiteral("/images/json")));

    QList<DockerContainer> fresh;
    std::optional<QList<DockerImage>> freshImages;
    std::optional<QString> failure;
    try {
        fresh = co_await containersFetch;
        if (imagesFetch) freshImages = co_await *imagesFetch;
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    if (!self) co_return;
    if (failure) {
        showMessage(failure, true);
        co_return;
    }
    // Only the newest reload may apply its lists; an older one that finishes late would undo it.
    if (generation != m_reloadGeneration) co_return;

    RowModel::sortContainers(fresh);
    QList<DockerImage> newImages = freshImages ? *freshImages : m_images;
    if (freshImages) RowModel::sortImages(newImages);
    const bool unchanged = RowModel::sameShape(m_containers, fresh, m_images, newImages);

    m_containers = std::move(fresh);
    m_images = std::move(newImages);
    QSet<QString> running;
    for (const DockerContainer& container : m_containers)
        if (container.state == QLatin1String("running")) running.insert(container.id);
    for (auto it = m_stats.begin(); it != m_stats.end();)
        it = running.contains(it.key()) ? std::next(it) : m_stats.erase(it);

    if (unchanged && !m_rows.isEmpty()) {
        // Only running containers' uptime phrases moved on: rewrite them where they stand.
        for (QWidget* row : std::as_const(m_rows)) {
            auto* containerRow = qobject_cast<ContainerRowView*>(row);
            if (!containerRow) continue;
            const QString& id = containerRow->container().id;
            for (const DockerContainer& container : std::as_const(m_containers)) {
                if (container.id != id) continue;
                containerRow->setStatus(container.status);
                break;
            }
        }
        updateSummary();
    } else {
        rebuildRows();
    }
}

void ContainersApp::startDocker() {
    // Docker Desktop for Linux runs as a user service; the timer's retry notices its socket.
    QProcess::startDetached(QStringLiteral("systemctl"), {QStringLiteral("--user"), QStringLiteral("start"),
                                                          QStringLiteral("docker-desktop")});
    showMessage(QStringLiteral("Starting Docker Desktop…"), false);
}

// --- live statistics ---

void ContainersApp::refreshStats() {
    if (!m_client || m_statsInFlight) return;
    QStringList ids;
    for (const DockerContainer& container : std::as_const(m_containers))
        if (container.state == QLatin1String("running")) ids << container.id;
    if (ids.isEmpty()) return;
    m_statsInFlight = true;
    auto remaining = std::make_shared<int>(int(ids.size()));
    for (const QString& id : std::as_const(ids))
        fetchStats(m_client, id, remaining);
}

QCoro::Task<> ContainersApp::fetchStats(std::shared_ptr<DockerClient> client, QString id,
                                        std::shared_ptr<int> remaining) {
    QPointer<ContainersApp> self(this);
    std::optional<DockerStats> result;
    try {
        // Engine ids are hexadecimal: nothing to escape.
        const DockerClient::Response response = co_await client->request(
            QStringLiteral("GET"),
            QStringLiteral("/containers/") + id + QStringLiteral("/stats?stream=false"), std::nullopt, 10);
        if (response.isSuccess()) result = DockerStats::fromJson(response.body);
    } catch (...) {
        // Silent: the row keeps its previous figures and the next poll tries again.
    }
    if (!self) co_return;
    if (result) m_stats.insert(id, *result);
    if (--*remaining == 0) finishStats();
}

void ContainersApp::finishStats() {
    m_statsInFlight = false;
    for (QWidget* row : std::as_const(m_rows)) {
        auto* containerRow = qobject_cast<ContainerRowView*>(row);
        if (!containerRow) continue;
        const auto found = m_stats.constFind(containerRow->container().id);
        containerRow->setStats(found == m_stats.cend() ? std::nullopt : std::optional<DockerStats>(*found));
        containerRow->updateStats();
    }
    emit statsUpdated();
}

// --- actions ---

void ContainersApp::showMessage(const std::optional<QString>& text, bool isError) {
    m_message = text;
    m_messageIsError = isError;
    updateSummary();
    emit messageChanged();
}

void ContainersApp::api(const QString& busyText, const QString& method, const QString& path, double timeout) {
    showMessage(busyText, false);
    runApi(m_client, method, path, timeout);
}

QCoro::Task<> ContainersApp::runApi(std::shared_ptr<DockerClient> client, QString method, QString path,
                                    double timeout) {
    QPointer<ContainersApp> self(this);
    std::optional<QString> failure;
    try {
        const DockerClient::Response response = co_await client->request(method, path, std::nullopt, timeout);
        // 304 (already started, already stopped) counts as a refusal too: the user sees why.
        if (!response.isSuccess()) failure = response.errorMessage();
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    if (!self) co_return;
    if (failure) {
        showMessage(failure, true);
        co_return;
    }
    showMessage(std::nullopt, false);
    co_await reload(true);
}

void ContainersApp::openTerminal(const QString& title, const QStringList& arguments, bool hold) {
    const QString socket = m_client ? m_client->socketPath() : QString();
    if (m_openTerminal && m_openTerminal(title, arguments, hold, socket)) return;
    showMessage(QString::fromUtf8(kittyMissingMessage), true);
}

void ContainersApp::perform(ContainerAction action, const DockerContainer& container) {
    if (!m_client) return;
    const QString name = container.name();
    const QString containerPath = QStringLiteral("/containers/") + container.id;
    const QString post = QStringLiteral("POST");
    switch (action) {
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
    case ContainerAction::remove: {
        // The alert runs its own event loop; open it after the row's click has been handled, since a
        // reload during the alert may replace that row.
        QTimer::singleShot(0, this, [this, container] { removeContainer(container); });
        break;
    }
    case ContainerAction::shell:
        openTerminal(name + QStringLiteral(" — shell"),
                     {DockerClient::cliPath(), QStringLiteral("exec"), QStringLiteral("-it"), name,
                      QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("command -v bash >/dev/null && exec bash || exec sh")},
                     false);
        break;
    case ContainerAction::logs:
        openTerminal(name + QStringLiteral(" — logs"),
                     {DockerClient::cliPath(), QStringLiteral("logs"), QStringLiteral("-f"),
                      QStringLiteral("--tail"), QStringLiteral("500"), name},
                     true);
        break;
    case ContainerAction::history:
        openTerminal(name + QStringLiteral(" — log history"),
                     {QStringLiteral("sh"), QStringLiteral("-c"),
                      shellQuoted(DockerClient::cliPath()) + QStringLiteral(" logs --timestamps ") +
                          shellQuoted(name) + QStringLiteral(" 2>&1 | less -R +G")},
                     false);
        break;
    case ContainerAction::open: {
        const QList<int> ports = container.publishedPorts();
        if (ports.isEmpty()) return;
        QUrl address;
        address.setScheme(QStringLiteral("http"));
        address.setHost(QStringLiteral("localhost"));
        address.setPort(ports.first());
        QDesktopServices::openUrl(address);
        break;
    }
    }
}

void ContainersApp::removeContainer(const DockerContainer& container) {
    if (!m_client) return;
    const QString name = container.name();
    const QString informative = container.image + QStringLiteral(" · ") + container.status +
                                QStringLiteral("\nIts filesystem changes are lost; named volumes are kept.");
    QPointer<ContainersApp> self(this);
    const bool proceed = confirm(m_view, QStringLiteral("Remove container ") + name + QStringLiteral("?"),
                                 informative, QStringLiteral("Remove"));
    if (!self || !proceed || !m_client) return;
    api(QStringLiteral("Removing ") + name + ellipsis, QStringLiteral("DELETE"),
        QStringLiteral("/containers/") + container.id, 30);
}

void ContainersApp::perform(ImageAction action, const DockerImage& image) {
    if (!m_client) return;
    switch (action) {
    case ImageAction::run: {
        const QStringList tags = image.tags();
        const QString reference = tags.isEmpty() ? shortID(image.id) : tags.first();
        openTerminal(reference + QStringLiteral(" — run"),
                     {DockerClient::cliPath(), QStringLiteral("run"), QStringLiteral("--rm"),
                      QStringLiteral("-it"), reference},
                     true);
        break;
    }
    case ImageAction::remove:
        QTimer::singleShot(0, this, [this, image] { removeImage(image); });
        break;
    }
}

void ContainersApp::removeImage(const DockerImage& image) {
    if (!m_client) return;
    const QStringList tags = image.tags();
    QString informative = shortID(image.id) + QStringLiteral(" · ") + ByteCountFormatter::string(image.size);
    if (tags.size() >= 2)
        informative += QStringLiteral("\nAll its tags go with it: ") + tags.join(QStringLiteral(", "));
    QPointer<ContainersApp> self(this);
    const bool proceed =
        confirm(m_view, QStringLiteral("Remove image ") + image.displayName() + QStringLiteral("?"),
                informative, QStringLiteral("Remove"));
    if (!self || !proceed || !m_client) return;
    // One tag: remove through it, leaving other names of the same image alone. Several: the id with
    // force takes them all, as the alert said. None: the id.
    QString path = QStringLiteral("/images/");
    if (tags.size() == 1)
        path += urlQueryEscaped(tags.first());
    else
        path += urlQueryEscaped(image.id) + (tags.size() >= 2 ? QStringLiteral("?force=1") : QString());
    api(QStringLiteral("Removing ") + image.displayName() + ellipsis, QStringLiteral("DELETE"), path, 30);
}

// --- pull and prune ---

void ContainersApp::pullTapped() {
    const QString reference = m_pullField->text().trimmed();
    if (!m_client || m_pull || reference.isEmpty()) return;
    const QString path = pullPath(reference);
    m_pullButton->setEnabled(false);
    showMessage(QStringLiteral("Pulling ") + reference + ellipsis, false);

    QPointer<ContainersApp> self(this);
    auto progress = std::make_shared<PullProgress>();
    m_pull = m_client->stream(
        QStringLiteral("POST"), path, this,
        [self, reference, progress](const QByteArray& line) {
            if (self) self->pullLine(reference, *progress, line);
        },
        [self, reference, progress](std::optional<DockerClient::Response> response,
                                    std::optional<DockerError> error) {
            if (self) self->pullEnded(reference, *progress, response, error);
        });
}

void ContainersApp::pullLine(const QString& reference, PullProgress& progress, const QByteArray& line) {
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) return;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("error")).isString()) {
        progress.failed = true;
        showMessage(object.value(QStringLiteral("error")).toString(), true);
        return;
    }
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue detail = object.value(QStringLiteral("progressDetail"));
    if (id.isString() && detail.isObject()) {
        const QJsonValue total = detail.toObject().value(QStringLiteral("total"));
        if (total.isDouble() && total.toDouble() > 0)
            progress.layers.insert(
                id.toString(),
                {detail.toObject().value(QStringLiteral("current")).toDouble(0), total.toDouble()});
    }
    showMessage(QStringLiteral("Pulling ") + reference + ellipsis + progress.percentText() +
                    QStringLiteral("  ") + object.value(QStringLiteral("status")).toString(),
                false);
}

void ContainersApp::pullEnded(const QString& reference, const PullProgress& progress,
                              const std::optional<DockerClient::Response>& response,
                              const std::optional<DockerError>& error) {
    m_pull.reset();
    m_pullButton->setEnabled(true);
    if (error) {
        showMessage(error->message(), true);
    } else if (!response || response->isSuccess()) {
        // An "error" line inside a successful stream is the engine's verdict; it stays.
        if (!progress.failed) {
            showMessage(QStringLiteral("Pulled ") + reference, false);
            m_pullField->clear();
        }
    } else {
        showMessage(response->errorMessage(), true);
    }
    reload(true);
}

void ContainersApp::pruneTapped() {
    if (!m_client) return;
    qsizetype count = 0;
    qint64 bytes = 0;
    for (const DockerImage& image : std::as_const(m_images)) {
        if (!image.tags().isEmpty()) continue;
        ++count;
        bytes += image.size;
    }
    QPointer<ContainersApp> self(this);
    if (count == 0) {
        inform(m_view, QStringLiteral("No unused images"),
               QStringLiteral("Every image has a tag. Remove individual images with their trash button."));
        return;
    }
    const bool proceed =
        confirm(m_view,
                QStringLiteral("Remove ") + QString::number(count) + QStringLiteral(" untagged image") +
                    (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral("?"),
                QStringLiteral("Frees up to ") + ByteCountFormatter::string(bytes) +
                    QStringLiteral(". Images used by a container are kept."),
                QStringLiteral("Remove"));
    if (!self || !proceed || !m_client) return;
    prune(m_client);
}

QCoro::Task<> ContainersApp::prune(std::shared_ptr<DockerClient> client) {
    QPointer<ContainersApp> self(this);
    const QString path = QStringLiteral("/images/prune?filters=") +
                         urlQueryEscaped(QStringLiteral(R"({"dangling":["true"]})"));
    std::optional<DockerClient::Response> response;
    std::optional<QString> failure;
    try {
        response = co_await client->request(QStringLiteral("POST"), path, std::nullopt, 120);
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    if (!self) co_return;
    if (failure) {
        showMessage(failure, true);
        co_return;
    }
    if (!response->isSuccess()) {
        showMessage(response->errorMessage(), true);
        co_return;
    }
    const QJsonValue reclaimed =
        QJsonDocument::fromJson(response->body).object().value(QStringLiteral("SpaceReclaimed"));
    const qint64 freed = reclaimed.isDouble() ? qint64(reclaimed.toDouble()) : 0;
    showMessage(QStringLiteral("Freed ") + ByteCountFormatter::string(freed), false);
    co_await reload(true);
}

// --- rows and chrome ---

QList<DockerContainer> ContainersApp::visibleContainers() const {
    return RowModel::visibleContainers(m_containers, m_showStopped);
}

void ContainersApp::rebuildRows() {
    if (m_rowHost) {
        m_rowHost->hide();
        // Later, not now: one of its rows may be the one whose click led here.
        m_rowHost->deleteLater();
    }
    m_rows.clear();
    m_rowHost = new RowHost(m_doc);

    if (m_connected) {
        QPointer<ContainersApp> self(this);
        if (m_tab == Tab::images) {
            const QHash<QString, int> counts = RowModel::imageUseCounts(m_containers);
            for (const DockerImage& image : std::as_const(m_images)) {
                auto* row = new ImageRowView(image, counts.value(image.id, 0), m_rowHost);
                row->setSelected(m_selectedID == image.id);
                row->onSelect = [self, id = image.id] {
                    if (self) self->select(id);
                };
                row->onAction = [self, image](ImageAction action) {
                    if (self) self->perform(action, image);
                };
                m_rows.append(row);
            }
        } else {
            const QList<DockerContainer> visible = visibleContainers();
            for (const RowModel::Row& planned : RowModel::containerRows(visible)) {
                if (planned.kind == RowModel::Row::Kind::header) {
                    m_rows.append(new GroupHeaderView(planned.title, m_rowHost));
                    continue;
                }
                const DockerContainer& container = visible.at(planned.index);
                auto* row = new ContainerRowView(container, m_rowHost);
                const auto found = m_stats.constFind(container.id);
                row->setStats(found == m_stats.cend() ? std::nullopt : std::optional<DockerStats>(*found));
                row->updateStats();
                row->setSelected(m_selectedID == container.id);
                row->onSelect = [self, id = container.id] {
                    if (self) self->select(id);
                };
                row->onAction = [self, container](ContainerAction action) {
                    if (self) self->perform(action, container);
                };
                m_rows.append(row);
            }
        }
    }

    updateChrome();
    layout();
    // All rows appear in one step with their host rather than one by one.
    m_rowHost->show();
}

void ContainersApp::updateSummary() {
    RowModel::SummaryState state;
    state.connected = m_connected;
    state.tab = m_tab;
    state.message = m_message;
    state.messageIsError = m_messageIsError;
    if (m_client) state.socketPath = RowModel::displaySocketPath(m_client->socketPath(), QDir::homePath());
    m_summary->setText(RowModel::summaryText(state, m_containers, m_images));
    setTextColor(m_summary, RowModel::summaryColor(state, Config::shared().palette));
}

void ContainersApp::select(const QString& id) {
    m_selectedID = id;
    for (QWidget* row : std::as_const(m_rows)) {
        auto* selectable = dynamic_cast<SelectableRow*>(row);
        if (!selectable) continue;
        selectable->setSelected(selectable->rowID() == id);
        if (selectable->rowID() == id) m_scroll->ensureWidgetVisible(row, 0, 0);
    }
    if (m_view) m_view->setFocus(Qt::OtherFocusReason);
}

void ContainersApp::layout() {
    if (!m_view) return;
    ContainersLayout::Input input;
    input.width = m_view->width();
    input.height = m_view->height();
    input.titlebarInset = titlebarInset();
    input.heading = m_heading->sizeHint();
    input.tabs = m_tabs->sizeHint();
    input.stoppedToggle = m_stoppedToggle->sizeHint();
    input.pullButton = m_pullButton->sizeHint();
    input.pruneButton = m_pruneButton->sizeHint();
    input.startDockerButton = m_startDockerButton->sizeHint();
    input.stoppedToggleVisible = !m_stoppedToggle->isHidden();
    input.pullRowVisible = !m_pullField->isHidden();
    input.startDockerVisible = !m_startDockerButton->isHidden();
    for (QWidget* row : std::as_const(m_rows))
        input.rows.append(qobject_cast<GroupHeaderView*>(row) ? ContainersLayout::RowKind::header
                                                              : ContainersLayout::RowKind::row);

    // The scroller appears once the document is taller than the view and narrows the viewport; a
    // second pass places everything for the narrower width.
    for (int pass = 0; pass < 2; ++pass) {
        m_scroll->setGeometry(0, 0, input.width, input.height);
        // A hidden scroll view lays out its viewport only when shown; until then it has the full width.
        input.viewportWidth = m_scroll->isVisible() ? m_scroll->viewport()->width() : input.width;
        const ContainersLayout::Frames frames = ContainersLayout::compute(input);
        m_heading->setGeometry(frames.heading);
        m_tabs->setGeometry(frames.tabs);
        m_summary->setGeometry(frames.summary);
        if (input.stoppedToggleVisible) m_stoppedToggle->setGeometry(frames.stoppedToggle);
        if (input.pullRowVisible) {
            m_pullField->setGeometry(frames.pullField);
            m_pullButton->setGeometry(frames.pullButton);
            m_pruneButton->setGeometry(frames.pruneButton);
        }
        if (input.startDockerVisible) m_startDockerButton->setGeometry(frames.startDockerButton);
        for (qsizetype i = 0; i < m_rows.size(); ++i)
            m_rows[i]->setGeometry(frames.rows.at(i));
        m_empty->setGeometry(frames.empty);
        m_doc->setGeometry(frames.doc);
        if (m_scroll->viewport()->width() == input.viewportWidth) break;
    }
}

void ContainersApp::applyColors() {
    if (!m_view) return;
    MainWindow::applySurface(m_view);
    const Palette& palette = Config::shared().palette;
    setTextColor(m_heading, palette.text);
    setTextColor(m_empty, palette.overlay);
    updateSummary();
}

void ContainersApp::configChanged() {
    applyColors();
    for (QWidget* row : std::as_const(m_rows))
        if (auto* themed = dynamic_cast<ThemedRow*>(row)) themed->applyColors();
}

void ContainersApp::updateChrome() {
    const ContainersLayout::Chrome chrome = ContainersLayout::chrome(
        m_connected, m_tab, QFileInfo::exists(QString::fromLatin1(ContainersLayout::dockerDesktopPath)),
        !m_rows.isEmpty());
    m_stoppedToggle->setVisible(chrome.stoppedToggleVisible);
    m_pullField->setVisible(chrome.pullRowVisible);
    m_pullButton->setVisible(chrome.pullRowVisible);
    m_pruneButton->setVisible(chrome.pullRowVisible);
    m_startDockerButton->setVisible(chrome.startDockerVisible);
    m_tabs->setEnabled(chrome.tabsEnabled);
    m_empty->setText(RowModel::emptyStateText(m_connected, m_tab, m_containers.size()));
    m_empty->setVisible(chrome.emptyVisible);
    updateSummary();
}

void ContainersApp::tabChanged() {
    m_tab = m_tabs->currentIndex() == 1 ? Tab::images : Tab::containers;
    m_selectedID.reset();
    m_message.reset();
    m_messageIsError = false;
    updateSummary();
    rebuildRows();
    if (m_tab == Tab::containers) refreshStats();
}

void ContainersApp::toggleStopped() {
    m_showStopped = m_stoppedToggle->isChecked();
    rebuildRows();
}

int ContainersApp::titlebarInset() const {
    if (!m_view) return 0;
    const auto* window = qobject_cast<const MainWindow*>(m_view->window());
    return window ? window->titlebarInset() : 0;
}

bool ContainersApp::handleKey(QKeyEvent* event) {
    QList<SelectableRow*> selectable;
    std::optional<int> selected;
    for (QWidget* row : std::as_const(m_rows)) {
        auto* candidate = dynamic_cast<SelectableRow*>(row);
        if (!candidate) continue;
        if (m_selectedID && !selected && candidate->rowID() == *m_selectedID)
            selected = int(selectable.size());
        selectable.append(candidate);
    }
    const bool editing = isTextEditor(QApplication::focusWidget());
    const RowKeyboard::Outcome outcome =
        RowKeyboard::decide(event->key(), event->modifiers(), editing, int(selectable.size()), selected);
    if (outcome.select) select(selectable.at(*outcome.select)->rowID());
    if (outcome.activate && selected) selectable.at(*selected)->activate();
    return outcome.handled;
}

void ContainersApp::shutdown() {
    if (m_timer) {
        m_timer->stop();
        delete std::exchange(m_timer, nullptr);
    }
    if (m_events) std::exchange(m_events, nullptr)->cancel();
    if (m_pull) m_pull->cancel();
    QObject::disconnect(&Config::shared(), nullptr, this, nullptr);
}

} // namespace tovra
