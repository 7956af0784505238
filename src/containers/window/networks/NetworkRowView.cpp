/*
 * Turns one network record into the texts, tooltips, button and colours of a list row. setRow
 * stores the record and fills the base class's slots, then has applyColors tint them from what was
 * stored. The button and activate both go through send, which hands the action to the onAction
 * callback; nothing is removed or copied here.
 */
#include "NetworkRowView.h"

#include "shared/core/Config.h"
#include "shared/core/RelativeDateFormatter.h"

namespace tovra {

using namespace Qt::Literals::StringLiterals;

NetworkRowView::NetworkRowView(QWidget* parent) : DockerRowView(parent) {}

QString NetworkRowView::membersText(const QList<NetworkUse::Member>& members) {
    if (members.isEmpty()) return u"no containers"_s;
    QStringList parts;
    for (const NetworkUse::Member& member : members)
        parts << (member.address.isEmpty() ? member.container : member.container + u' ' + member.address);
    return parts.join(u", "_s);
}

void NetworkRowView::setRow(const NetworkRow& row) {
    clearContent();
    // Stored before applyColors runs at the end, since that reads the members from m_row.
    m_row = row;
    const engine::DockerNetwork& network = row.network;
    editName().text = network.name;
    editName().toolTip = network.id;
    editDetail().text = network.driver +
                        (network.scope.isEmpty() ? QString() : u"  \u00b7  "_s + network.scope) +
                        (network.isPredefined() ? u"  \u00b7  predefined"_s : QString()) +
                        (network.internal ? u"  \u00b7  internal"_s : QString());
    editColumn(0).text = NetworkUse::subnetText(network);
    editColumn(1).text = membersText(row.members);
    QStringList lines;
    for (const NetworkUse::Member& member : row.members)
        lines << member.container + u"  "_s + member.address;
    editColumn(1).toolTip = lines.join(u'\n');
    editColumn(2).text = network.created ? RelativeDateFormatter::string(*network.created) : u"\u2014"_s;
    // The engine's own networks are never offered for removal: their button is there, disabled, so
    // their columns line up with the other rows' (the columns share what the buttons leave).
    addButton(u"trash"_s,
              network.isPredefined()  ? u"The engine's own network: never removed"_s
              : row.members.isEmpty() ? u"Remove"_s
                                      : u"Remove (the engine refuses while containers use it)"_s,
              [this] { send(NetworkAction::remove); });
    // Set ahead of applyColors, which gives the red tint to an enabled button only.
    editButton(0).enabled = !network.isPredefined();
    applyColors();
}

QColor NetworkRowView::dotColor() const {
    const Palette& p = Config::shared().palette;
    return m_row.members.isEmpty() ? p.overlay : p.green;
}

void NetworkRowView::activate() {
    send(NetworkAction::copyName);
}

// The base class goes first, so the colours set here are the ones that stay.
void NetworkRowView::applyColors() {
    DockerRowView::applyColors();
    const Palette& p = Config::shared().palette;
    editColumn(0).color = p.subtext;
    // A row that has no button yet is left alone. With members attached the button keeps the base
    // class's tint, as the engine would refuse.
    if (!buttons().isEmpty() && buttons()[0].enabled && m_row.members.isEmpty()) {
        QColor tint = p.red;
        tint.setAlphaF(0.85f);
        editButton(0).tint = tint;
    }
}

void NetworkRowView::send(NetworkAction action) {
    // The callback is copied, so it outlives the call even if it replaces onAction or deletes this
    // row. An empty one does nothing.
    if (const std::function<void(NetworkAction)> handler = onAction) handler(action);
}

} // namespace tovra
