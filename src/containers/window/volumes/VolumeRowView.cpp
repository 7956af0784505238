/*
 * Turns one volume record into the texts, tooltips, button and colours of a list row. setRow
 * stores the record before applyColors and dotColor read it, and the button and activate both
 * reach the onAction callback through send.
 */
#include "VolumeRowView.h"

#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Config.h"
#include "shared/core/RelativeDateFormatter.h"

namespace tovra {

using namespace Qt::Literals::StringLiterals;

VolumeRowView::VolumeRowView(QWidget* parent) : DockerRowView(parent) {}

// The two missing cases differ: no answer yet gives the ellipsis, an answer without this volume
// the dash. A size of 0 is a measured one and is formatted.
QString VolumeRowView::sizeText(const VolumeRow& row) {
    if (!row.sizesAnswered) return u"\u2026"_s;
    return row.size ? ByteCountFormatter::string(*row.size) : u"\u2014"_s;
}

QString VolumeRowView::usersText(const QStringList& users) {
    return users.isEmpty() ? u"unused"_s : u"used by "_s + users.join(u", "_s);
}

void VolumeRowView::setRow(const VolumeRow& row) {
    clearContent();
    m_row = row;
    const engine::DockerVolume& volume = row.volume;
    const bool anonymous = volume.isAnonymous();
    // An anonymous name is cut to its first 12 characters; the tooltip keeps it whole, and rowID
    // and removal use the full name.
    editName().text = anonymous ? volume.name.left(12) + u"\u2026"_s : volume.name;
    editName().toolTip = volume.name;
    editDetail().text = (anonymous ? u"anonymous  \u00b7  "_s : QString()) + volume.driver +
                        (volume.scope.isEmpty() ? QString() : u"  \u00b7  "_s + volume.scope);
    editDetail().toolTip = volume.mountpoint;
    editColumn(0).text = sizeText(row);
    editColumn(1).text = usersText(row.users);
    editColumn(1).toolTip = row.users.join(u'\n');
    editColumn(2).text = volume.created ? RelativeDateFormatter::string(*volume.created) : u"\u2014"_s;
    addButton(u"trash"_s,
              row.users.isEmpty() ? u"Remove"_s : u"Remove (the engine refuses while it is used)"_s,
              [this] { send(VolumeAction::remove); });
    applyColors();
}

QColor VolumeRowView::dotColor() const {
    const Palette& p = Config::shared().palette;
    // Use is tested before anonymity, so a mounted anonymous volume is green, and yellow marks one
    // that nothing mounts.
    if (!m_row.users.isEmpty()) return p.green;
    return m_row.volume.isAnonymous() ? p.yellow : p.overlay;
}

void VolumeRowView::activate() {
    send(VolumeAction::copyName);
}

void VolumeRowView::applyColors() {
    DockerRowView::applyColors();
    const Palette& p = Config::shared().palette;
    editColumn(0).color = p.subtext;
    // Red is for a volume without users; otherwise the button keeps the base class's tint.
    if (!buttons().isEmpty() && m_row.users.isEmpty()) {
        QColor tint = p.red;
        tint.setAlphaF(0.85f);
        editButton(0).tint = tint;
    }
}

void VolumeRowView::send(VolumeAction action) {
    // A copy of the callback is called, so it survives being replaced or the row being deleted
    // during the call.
    if (const std::function<void(VolumeAction)> handler = onAction) handler(action);
}

} // namespace tovra
