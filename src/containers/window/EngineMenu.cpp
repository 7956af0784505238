/*
 * Fills a menu with an automatic entry and one entry per known engine, and colours each engine's
 * dot from a ping sent in the background. refresh() reads the list, forgets the old dots and
 * starts the pings; an answer that belongs to the latest refresh is stored and the menu is built
 * again. rebuild() only draws what is stored together with the connection's state, so it can run
 * whenever that state changes without asking the engines again.
 */
#include "EngineMenu.h"

#include "EngineConnection.h"
#include "containers/engine/DockerClient.h"
#include "shared/core/Config.h"

#include <QActionGroup>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tovra {

using engine::DockerClient;
using engine::EngineCatalog::key;

namespace {

QIcon dot(const QColor& color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 8, 8));
    return QIcon(pixmap);
}

// Arguments are taken by value because they must outlive the caller's loop while the request is
// awaited. The caller drops the returned task; the coroutine runs on and reports through
// `answered`.
QCoro::Task<> ping(QPointer<EngineMenu> menu, QString socketPath, QString id, qint64 generation,
                   std::function<void(const QString&, bool, qint64)> answered) {
    // Stays false when the request throws or the status is not a success, so both end as a "dead"
    // dot.
    bool live = false;
    try {
        const DockerClient client(socketPath);
        const DockerClient::Response response =
            co_await client.request(QStringLiteral("GET"), QStringLiteral("/_ping"), std::nullopt, 2);
        live = response.isSuccess();
    } catch (...) {
    }
    // The menu may have been destroyed during the wait, so it is checked before the callback.
    if (menu) answered(id, live, generation);
}

} // namespace

EngineMenu::EngineMenu(QMenu* menu, EngineConnection* connection, QObject* parent)
    : QObject(parent), m_menu(menu), m_connection(connection) {
    QObject::connect(m_menu, &QMenu::aboutToShow, this, &EngineMenu::refresh);
    // A change of connection needs only a redraw: the list and the ping results stay as they are
    // until the next refresh.
    QObject::connect(m_connection, &EngineConnection::connected, this, &EngineMenu::rebuild);
    QObject::connect(m_connection, &EngineConnection::disconnected, this, &EngineMenu::rebuild);
    refresh();
}

void EngineMenu::refresh() {
    m_choices = engine::EngineCatalog::list();
    // The engine the window is on stays listed even when nothing names it any more.
    if (const auto& chosen = m_connection->chosen()) {
        const bool listed = std::any_of(m_choices.cbegin(), m_choices.cend(),
                                        [&](const engine::EngineChoice& c) { return c.endpoint == *chosen; });
        if (!listed) m_choices.append({chosen->displayText(), *chosen});
    }
    // Numbers this refresh. An answer carrying an older number is dropped, so a slow ping from an
    // earlier opening cannot overwrite a newer dot.
    const qint64 generation = ++m_generation;
    m_dots.clear();
    QPointer<EngineMenu> self(this);
    for (const engine::EngineChoice& choice : std::as_const(m_choices)) {
        // Pinging a remote engine would need a tunnel first, so its dot stays "unknown" unless the
        // window is connected to it.
        if (choice.endpoint.isRemote()) continue;
        ping(self, choice.endpoint.socketPath, key(choice.endpoint), generation,
             [self](const QString& id, bool live, qint64 asked) {
                 if (!self || asked != self->m_generation) return;
                 self->m_dots.insert(id, live ? QStringLiteral("live") : QStringLiteral("dead"));
                 // The menu is redrawn before dotsChanged() goes out, so a listener sees entries
                 // that agree with dotOf().
                 self->rebuild();
                 emit self->dotsChanged();
             });
    }
    // Shows the list at once with unknown dots; the answers recolour it as they come in.
    rebuild();
}

void EngineMenu::choose(const std::optional<engine::EngineEndpoint>& endpoint) {
    // Reconnecting rebuilds this menu, which deletes the item whose signal is still being delivered.
    QTimer::singleShot(0, m_connection,
                       [connection = m_connection, endpoint] { connection->choose(endpoint); });
}

void EngineMenu::rebuild() {
    m_menu->clear();
    const Palette& p = Config::shared().palette;
    auto* group = new QActionGroup(m_menu);
    group->setExclusive(true);
    // The engine in use and the chosen one are separate: under the automatic choice an engine can
    // have a green dot while the check mark stays on the automatic entry.
    const auto& shown = m_connection->endpoint();
    const bool connected = m_connection->isConnected();

    QAction* automatic = m_menu->addAction(QStringLiteral("Automatic (the first engine found)"));
    automatic->setCheckable(true);
    automatic->setChecked(!m_connection->chosen());
    group->addAction(automatic);
    QObject::connect(automatic, &QAction::triggered, m_connection, [this] { choose(std::nullopt); });
    m_menu->addSeparator();
    if (m_choices.isEmpty()) m_menu->addAction(QStringLiteral("No engine found"))->setEnabled(false);
    for (const engine::EngineChoice& choice : std::as_const(m_choices)) {
        const QString id = key(choice.endpoint);
        QString state = m_dots.value(id, QStringLiteral("unknown"));
        // A live connection outranks the ping result. This is also how a remote engine gets its
        // green dot.
        if (connected && shown == choice.endpoint) state = QStringLiteral("live");
        const QColor color = state == u"live" ? p.green : (state == u"dead" ? p.red : p.overlay);
        QAction* action = m_menu->addAction(dot(color), choice.name + QStringLiteral("  \u2014  ") +
                                                            choice.endpoint.displayText());
        action->setCheckable(true);
        action->setChecked(m_connection->chosen() == choice.endpoint);
        action->setData(id);
        group->addAction(action);
        const engine::EngineEndpoint endpoint = choice.endpoint;
        QObject::connect(action, &QAction::triggered, m_connection, [this, endpoint] { choose(endpoint); });
    }
}

} // namespace tovra
