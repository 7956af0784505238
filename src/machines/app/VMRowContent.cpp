/*
 * Turns the plain values of one moment of a machine into the texts, buttons and colours of its
 * row. make() works in layers: the state's own text, then boot progress in its place, then the
 * note on unsaved changes, and last a bad user name, which replaces the text of an inactive
 * machine. A later layer overwrites or extends an earlier one, so their order matters. colors()
 * asks the machine nothing: it works from what make() stored, the palette and whether the row is
 * selected or hovered.
 */
#include "VMRowContent.h"

#include "MachinesTexts.h"

#include "machines/console/Duration.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/images/CloudImage.h"
#include "shared/core/ByteCountFormatter.h"

namespace tovra::machines {

namespace {

using Kind = VMState::Kind;

const QString separator = QStringLiteral(" · ");

// Takes the colour by value, so the palette's own entry keeps its alpha.
QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

QString VMRowContent::memoryText(int memoryMB) {
    return ByteCountFormatter::mebibytes(memoryMB);
}

VMRowContent VMRowContent::make(const Input& in, std::optional<double> secondsStopping) {
    const VMConfig& config = in.config;
    const Kind kind = in.state.kind;
    const bool busy = in.state.isActive();
    VMRowContent c;
    c.kind = kind;
    c.name = config.name;

    // An image that CloudImage has no entry for is shown by the record's raw value.
    const std::optional<CloudImage> image = CloudImage::image(config.image);
    c.detail = (image ? image->name : config.image) + separator + QString::number(config.cpus) +
               QStringLiteral(" CPU") + separator + memoryText(config.memoryMB) + QStringLiteral(" RAM") +
               separator + ByteCountFormatter::gibibytes(config.diskGB) + QStringLiteral(" disk");

    switch (kind) {
    case Kind::stopped:
        c.state = QStringLiteral("Stopped");
        break;
    case Kind::starting:
        c.state = QStringLiteral("Starting");
        break;
    case Kind::running:
        c.state = QStringLiteral("Running");
        if (in.secondsRunning) c.state += separator + Duration::shortText(*in.secondsRunning);
        break;
    case Kind::stopping:
        c.state = QStringLiteral("Shutting down");
        // Without secondsStopping there is no offer. The limit itself counts: 4.9 seconds gives
        // none, 5.0 does.
        c.offersForceStop = secondsStopping && *secondsStopping >= forceStopOfferSeconds;
        if (c.offersForceStop) c.state += separator + QStringLiteral("■ Force Stop");
        break;
    case Kind::paused:
        c.state = QStringLiteral("Paused") + separator + in.state.message;
        break;
    case Kind::failed:
        c.state = QStringLiteral("Error");
        c.stateToolTip = in.state.message;
        break;
    }

    // Boot progress replaces "Starting" or "Running", uptime included; in any other state it is
    // ignored.
    if (in.boot && (kind == Kind::starting || kind == Kind::running)) {
        c.booting = true;
        c.slowBoot = in.boot->slow;
        c.state = MachinesTexts::bootState(*in.boot);
        if (in.boot->slow) c.stateToolTip = MachinesTexts::slowBootToolTip(*in.boot);
    }

    if (in.discardsChanges && busy) c.state += separator + MachinesTexts::changesNotSaved();

    // A record is a file anyone may have edited: one whose user the guest can't have never runs.
    const std::optional<QString> problem = VMLibrary::guestUserNameProblem(config.user);
    // An active machine keeps its real state, so the row still shows what there is to stop. Only
    // c.kind becomes failed, which turns the dot red; the local kind is unchanged and decides the
    // address and buttons below.
    if (problem && !busy) {
        c.kind = Kind::failed;
        c.state = QStringLiteral("Error · bad user name");
        c.stateToolTip = *problem;
    }

    if (kind == Kind::running)
        c.address = in.address.isEmpty() ? QStringLiteral("waiting for IP…")
                                         : config.user + QLatin1Char('@') + in.address;

    // Stopping and paused are tested before busy, or an active machine in either state would be
    // offered "Shut down". A bad user name turns the button off only while it means Start.
    c.buttons[startStop] = {busy ? QStringLiteral("stop.fill") : QStringLiteral("play.fill"),
                            c.offersForceStop                              ? QStringLiteral("Force Stop")
                            : kind == Kind::stopping || kind == Kind::paused ? QStringLiteral("Force off")
                            : busy                                         ? QStringLiteral("Shut down")
                                                                           : QStringLiteral("Start"),
                            !problem || busy};
    c.buttons[console] = {QStringLiteral("terminal"),
                          QStringLiteral("Console (serial) — works without networking"), !problem || busy};
    // A running machine is enough, even while its address is still unknown.
    c.buttons[ssh] = {QStringLiteral("key.horizontal"), QStringLiteral("SSH session in a new terminal tile"),
                      kind == Kind::running && !problem};
    c.buttons[remove] = {QStringLiteral("trash"), QStringLiteral("Delete"), !busy};
    return c;
}

VMRowContent::Colors VMRowContent::colors(const Palette& p, bool selected, bool hovering) const {
    Colors c;
    // Selection wins over hovering: a selected row looks the same with or without the pointer on
    // it.
    c.background = selected   ? withAlpha(p.mauve, 0.18)
                   : hovering ? withAlpha(p.surface0, 0.6)
                              : QColor(Qt::transparent);
    c.border = selected ? withAlpha(p.mauve, 0.6) : p.surface0;
    switch (kind) {
    case Kind::stopped:
        c.dot = p.overlay;
        break;
    case Kind::starting:
    case Kind::stopping:
    case Kind::paused:
        c.dot = p.yellow;
        break;
    case Kind::running:
        c.dot = booting ? p.yellow : p.green;
        break;
    case Kind::failed:
        c.dot = p.red;
        break;
    }
    c.name = p.text;
    c.detail = p.overlay;
    c.state = slowBoot ? p.yellow : p.subtext;
    c.address = p.mauve;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        c.buttons[i] = buttons[i].enabled ? p.subtext : p.surface1;
    // These two come after the loop, which would otherwise overwrite them. A delete button that is
    // off keeps the loop's surface1.
    if (buttons[remove].enabled) c.buttons[remove] = withAlpha(p.red, 0.85);
    if (offersForceStop) c.buttons[startStop] = p.red;
    return c;
}

} // namespace tovra::machines
