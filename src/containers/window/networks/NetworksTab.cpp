/*
 * Loads the networks together with the containers, keeps both lists and derives the rows from
 * them, and deletes networks on request. Each request is a coroutine, so the tab can be emptied,
 * asked again or destroyed while one waits; a QPointer and two counters decide on resuming whether
 * the answer still counts. Results leave as signals: changed for new rows, message for the outcome
 * of a request. Both ways to remove end in removeAll, which reloads when it is done.
 */
#include "NetworksTab.h"

#include "containers/actions/NetworkUse.h"
#include "containers/window/Alerts.h"
#include "containers/window/ExchangeFailure.h"
#include "containers/window/ListWithUsers.h"

#include <QPointer>

namespace tovra {

using namespace Qt::Literals::StringLiterals;
using engine::ContainerAttachment;
using engine::DockerClient;
using engine::DockerNetwork;

NetworksTab::NetworksTab(ClientSource client, QWidget* alertParent, QObject* parent)
    : QObject(parent), m_client(std::move(client)), m_alertParent(alertParent) {}

// Raising the generation makes a reload that is still waiting drop its answer, which would
// otherwise fill the emptied lists again. No changed() goes out, so the caller has to update the
// view itself.
void NetworksTab::forget() {
    ++m_generation;
    m_networks.clear();
    m_containers.clear();
    m_rows.clear();
}

QCoro::Task<> NetworksTab::reload() {
    const std::shared_ptr<DockerClient> client = m_client();
    if (!client) co_return;
    const qint64 generation = m_generation;
    // Of overlapping reloads the one started last wins: if number 4 starts while 3 waits, 3
    // resumes, finds m_reloads at 4 and leaves, whichever answer came first.
    const qint64 reload = ++m_reloads;
    QPointer<NetworksTab> self(this);
    // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
    auto fetch = ListWithUsers<DockerNetwork>::fetch(client, u"/networks"_s);
    ListWithUsers<DockerNetwork> answer = co_await std::move(fetch);
    // self is tested first because the other two tests read members, which are gone if the tab was
    // destroyed during the wait.
    if (!self || generation != m_generation || reload != m_reloads) co_return;
    // After a failure the lists and rows from the last good answer stay as they were.
    if (answer.failure) {
        emit message(answer.failure, true);
        co_return;
    }
    QList<DockerNetwork> networks = std::move(answer.records);
    QList<ContainerAttachment> containers = std::move(answer.containers);
    NetworkUse::sort(networks);
    m_networks = std::move(networks);
    m_containers = std::move(containers);
    QList<NetworkRow> rows;
    for (const DockerNetwork& network : std::as_const(m_networks))
        rows.append({network, NetworkUse::members(network, m_networks, m_containers)});
    // The tick asks again every few seconds: an unchanged answer leaves the rows alone.
    if (rows == m_rows) co_return;
    m_rows = std::move(rows);
    emit changed();
}

QString NetworksTab::listText() const {
    return QString::number(m_networks.size()) + (m_networks.size() == 1 ? u" network"_s : u" networks"_s);
}

void NetworksTab::remove(const QString& name) {
    QList<DockerNetwork> one;
    // The engine's own networks are filtered here too, whatever the row's button allowed. A name
    // no longer in the list removes nothing.
    for (const DockerNetwork& network : std::as_const(m_networks))
        if (network.name == name && !network.isPredefined()) one << network;
    if (!one.isEmpty()) removeAll(one);
}

void NetworksTab::removeUnused() {
    if (!m_client()) return;
    const QList<DockerNetwork> unused = NetworkUse::unused(m_networks, m_containers);
    if (unused.isEmpty()) {
        Alerts::inform(m_alertParent, u"No unused networks"_s,
                       u"Every network has a container attached, or is one the engine keeps for itself."_s);
        return;
    }
    QStringList names;
    for (const DockerNetwork& network : unused)
        names << network.name;
    // The tab may be destroyed while the dialog is up, hence the pointer. The list of unused
    // networks is a local copy, so a reload in the meantime does not change what was confirmed.
    QPointer<NetworksTab> self(this);
    const bool proceed =
        Alerts::confirm(m_alertParent,
                        u"Remove "_s + QString::number(unused.size()) +
                            (unused.size() == 1 ? u" unused network?"_s : u" unused networks?"_s),
                        names.join(u'\n') + u"\n\nThe engine's own networks are kept."_s, u"Remove"_s);
    if (!self || !proceed) return;
    removeAll(unused);
}

// The list is taken by value: the callers don't wait for the task, and a reference to their local
// list would dangle after the first co_await. Networks go one at a time, and a refusal is noted
// without stopping the rest.
QCoro::Task<> NetworksTab::removeAll(QList<DockerNetwork> networks) {
    const std::shared_ptr<DockerClient> client = m_client();
    if (!client) co_return;
    QPointer<NetworksTab> self(this);
    QStringList refusals;
    for (const DockerNetwork& network : networks) {
        std::optional<QString> failure;
        try {
            const DockerClient::Response answer =
                co_await client->request(u"DELETE"_s, NetworkUse::removalPath(network), std::nullopt, 30);
            if (!answer.isSuccess()) failure = answer.errorMessage();
        } catch (const std::exception& error) {
            failure = exchangeFailureText(error);
        }
        // Needed after every wait, before the members are read or a signal is sent.
        if (!self) co_return;
        if (!failure) continue;
        QString text = *failure;
        QStringList users;
        // The attached containers come from the lists as last loaded, so they can differ slightly
        // from what the engine saw when it refused.
        for (const NetworkUse::Member& member : NetworkUse::members(network, m_networks, m_containers))
            users << member.container;
        if (!users.isEmpty()) text += u"\n\nAttached: "_s + users.join(u", "_s) + u'.';
        refusals << (networks.size() == 1 ? text : network.name + u": "_s + text);
    }
    if (!refusals.isEmpty()) {
        Alerts::inform(m_alertParent,
                       networks.size() == 1 ? u"Couldn\u2019t remove "_s + networks.first().name
                                            : u"Some networks were not removed"_s,
                       refusals.join(u"\n\n"_s));
        // The dialog has every refusal in full, the message the first line of the first: "in
        // use\n\nAttached: web." gives "in use".
        emit message(refusals.first().section(u'\n', 0, 0), true);
    } else {
        emit message(networks.size() == 1 ? u"Removed "_s + networks.first().name
                                          : u"Removed "_s + QString::number(networks.size()) + u" networks"_s,
                     false);
    }
    // Runs after refusals as well, since some of the networks may be gone.
    reload();
}

} // namespace tovra
