/*
 * Fills one list row from an image and the number of containers using it. That count decides the
 * usage text, the dot's colour and whether the remove button works. Both buttons and activate()
 * pass through send(), which hands the action to the owner.
 */
#include "ImageRowView.h"

#include "RowModel.h"
#include "shared/core/ByteCountFormatter.h"
#include "shared/core/Config.h"

namespace tovra {

using engine::DockerImage;

ImageRowView::ImageRowView(const DockerImage& image, int containers, QWidget* parent)
    : DockerRowView(parent), m_image(image), m_containerCount(containers) {
    const QStringList tags = m_image.tags();
    editName().text = m_image.displayName();

    QString shortID = m_image.id;
    // The prefix goes first, so the 12 characters kept are all from the id itself.
    shortID.remove(u"sha256:"_qs);
    editDetail().text = shortID.left(12);
    // The name stands for one tag, so the rest are counted: two tags give "+1 tag", three give "+2
    // tags". The tooltip lists them all.
    if (tags.size() >= 2) {
        editDetail().text +=
            u"  +"_qs + QString::number(tags.size() - 1) + u" tag"_qs + (tags.size() == 2 ? u""_qs : u"s"_qs);
    }
    editDetail().toolTip = tags.join(u'\n');

    editColumn(0).text = RowModel::age(m_image.created);
    editColumn(1).text = ByteCountFormatter::string(m_image.size);
    if (containers >= 1) {
        editColumn(2).text = u"used by "_qs + QString::number(containers);
    } else {
        editColumn(2).text = tags.isEmpty() ? u"unused, untagged"_qs : u"unused"_qs;
    }

    // The order matters: remove must be button 1, because the lines below and applyColors()
    // address it by that index.
    addButton(u"play.fill"_qs, u"Run in a kitty window (docker run --rm -it)"_qs,
              [this] { send(ImageAction::run); });
    addButton(u"trash"_qs, containers == 0 ? u"Remove"_qs : u"In use \u2014 remove its containers first"_qs,
              [this] { send(ImageAction::remove); });
    editButton(1).enabled = containers == 0;

    // Comes last because the remove button's tint depends on its enabled state, set just above.
    applyColors();
}

// Green when containers use the image, yellow when it is unused and has no tag, and the neutral
// overlay colour otherwise.
QColor ImageRowView::dotColor() const {
    const Palette& p = Config::shared().palette;
    if (m_containerCount >= 1) return p.green;
    return m_image.tags().isEmpty() ? p.yellow : p.overlay;
}

void ImageRowView::activate() {
    send(ImageAction::run);
}

void ImageRowView::applyColors() {
    // The base class goes first, so the colours set below are not overwritten by its own.
    DockerRowView::applyColors();
    const Palette& p = Config::shared().palette;
    editColumn(1).color = p.subtext;
    // A disabled remove button keeps the base class's tint. The size test covers a call made
    // before both buttons exist.
    if (buttons().size() >= 2 && buttons()[1].enabled) {
        QColor tint = p.red;
        tint.setAlphaF(0.85f);
        editButton(1).tint = tint;
    }
}

void ImageRowView::send(ImageAction action) {
    if (!onAction) return;
    // Copied: the controller may rebuild the rows, and with them this one, while it handles the action.
    const std::function<void(ImageAction)> handler = onAction;
    handler(action);
}

} // namespace tovra
