/*
 * Shows one machine's forwards, adds, moves and removes them through VMInstance, and offers the
 * guest's listening ports as buttons. Machine changes, address changes and successful requests
 * lead to refresh(), which shows either the bridge text or the controls, redrawn for the current
 * run state. GuestPortScan feeds showSuggestions(), whose buttons fill the two fields and then
 * take the same addForward() path as typed input. Requests run one at a time under m_busy, and
 * each takes a new m_request number, so that an answer carrying an older number is dropped.
 */
#include "PortForwardDialog.h"

#include "machines/library/records/ForwardRecord.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMNetwork.h"
#include "machines/runtime/VMNotifications.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovra::machines {

namespace {

constexpr int suggestionsPerLine = 4;

// The fields' validators let unfinished input such as an empty text stand, so the number is
// checked again here. The bounds come before the cast: 70000 would wrap to 4464 in a quint16.
std::optional<quint16> portIn(const QLineEdit* field) {
    bool ok = false;
    const uint number = field->text().trimmed().toUInt(&ok);
    if (!ok || number < 1 || number > 65535) return std::nullopt;
    return quint16(number);
}

} // namespace

PortForwardDialog::PortForwardDialog(std::shared_ptr<VMInstance> vm, QWidget* parent)
    : QDialog(parent), m_vm(std::move(vm)) {
    setWindowTitle(QStringLiteral("Forward a Port — ") + m_vm->config().name);
    // The widgets must exist before refresh() runs, as it writes to them without a null check.
    build();
    connect(&m_scan, &GuestPortScan::finished, this, &PortForwardDialog::showSuggestions);
    connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, this, [this](const QString& id) {
        if (id == m_vm->config().id) refresh();
    });
    connect(m_vm.get(), &VMInstance::addressChanged, this, &PortForwardDialog::refresh);
    // Sets the first state. For a running guest off a bridge whose address is known it also starts
    // the first port read, since m_wasRunning is still false.
    refresh();
}

PortForwardDialog::~PortForwardDialog() = default;

quint16 PortForwardDialog::proposedLocalPort(quint16 guestPort, const QList<PortForward>& taken) {
    return ForwardRecord::proposedHostPort(guestPort, taken);
}

QString PortForwardDialog::suggestionText(const ListeningPorts::Port& port) {
    return port.loopbackOnly ? QStringLiteral("%1 · guest's loopback only").arg(port.port)
                             : QString::number(port.port);
}

// Builds two alternatives, m_bridge and m_controls, of which refresh() shows exactly one; the
// title, the status line and Close belong to both.
void PortForwardDialog::build() {
    auto* root = new QVBoxLayout(this);
    m_title = new QLabel(this);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    root->addWidget(m_title);

    m_bridge = new QLabel(this);
    m_bridge->setWordWrap(true);
    m_bridge->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(m_bridge);

    m_controls = new QWidget(this);
    auto* controls = new QVBoxLayout(m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    // Holds one nested row layout per forward; showForwards() empties and refills it.
    m_forwardRows = new QVBoxLayout;
    controls->addLayout(m_forwardRows);
    m_noForwards = new QLabel(QStringLiteral("No ports forwarded yet."), m_controls);
    controls->addWidget(m_noForwards);

    auto* add = new QHBoxLayout;
    add->addWidget(new QLabel(QStringLiteral("Guest port"), m_controls));
    m_guest = new QLineEdit(m_controls);
    m_guest->setValidator(new QIntValidator(1, 65535, m_guest));
    m_guest->setPlaceholderText(QStringLiteral("8000"));
    add->addWidget(m_guest);
    add->addWidget(new QLabel(QStringLiteral("on 127.0.0.1 port"), m_controls));
    m_local = new QLineEdit(m_controls);
    m_local->setValidator(new QIntValidator(1, 65535, m_local));
    add->addWidget(m_local);
    m_forward = new QPushButton(QStringLiteral("Forward"), m_controls);
    // Push buttons in a dialog are auto-default unless told otherwise, so the other buttons here
    // turn that off and Enter stays with Forward.
    m_forward->setDefault(true);
    add->addWidget(m_forward);
    controls->addLayout(add);

    m_suggestionsTitle = new QLabel(m_controls);
    controls->addWidget(m_suggestionsTitle);
    m_suggestionBox = new QWidget(m_controls);
    // showSuggestions() casts this layout to QGridLayout without a check, so the type must not
    // change here alone.
    new QGridLayout(m_suggestionBox);
    m_suggestionBox->layout()->setContentsMargins(0, 0, 0, 0);
    controls->addWidget(m_suggestionBox);
    root->addWidget(m_controls);

    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(m_status);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setAutoDefault(false);
    buttons->addWidget(close);
    root->addLayout(buttons);

    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_forward, &QPushButton::clicked, this, &PortForwardDialog::addForward);
    connect(m_guest, &QLineEdit::textEdited, this, &PortForwardDialog::guestEdited);
    connect(m_guest, &QLineEdit::returnPressed, this, &PortForwardDialog::addForward);
    connect(m_local, &QLineEdit::returnPressed, this, &PortForwardDialog::addForward);
    // textEdited comes from the user's typing and not from setText(), so a proposal written by the
    // dialog does not count as typed. Emptying the field hands it back to the proposals.
    connect(m_local, &QLineEdit::textEdited, this, [this] { m_localProposed = m_local->text().isEmpty(); });
    setMinimumWidth(460);
}

// A running machine counts as bridged when it has an address but its sshPort() is 0. Until the
// address is known the answer is no, so the controls show with the waiting text.
bool PortForwardDialog::onBridge() const {
    // A running machine's own run says it; a stopped one starts in the network the settings name.
    if (m_vm->state().kind == VMState::Kind::running)
        return m_vm->sshPort() == 0 && !m_vm->address().isEmpty();
    return VMNetwork::fromSettings().mode == VMNetwork::Mode::bridge;
}

// The order matters: the rows are redrawn first, then a request cut off by the end of the run is
// given up, and then the fields are enabled, because they depend on the m_busy that step may
// clear.
void PortForwardDialog::refresh() {
    const VMConfig& config = m_vm->config();
    const bool running = m_vm->state().kind == VMState::Kind::running;
    const bool bridge = onBridge();
    m_title->setText(QStringLiteral("Ports of ") + config.name + QStringLiteral(" on this computer"));
    m_bridge->setVisible(bridge);
    m_controls->setVisible(!bridge);
    if (bridge) {
        const QString address = m_vm->address();
        m_bridge->setText(
            address.isEmpty()
                ? config.name +
                      QStringLiteral(
                          " joins a bridge and gets its own address there: its ports need no forward.")
                : config.name + QStringLiteral(" has its own address, ") + address +
                      QStringLiteral(": its ports are reached there directly, no forward needed."));
        return;
    }
    showForwards();
    // Without this the fields and buttons would stay locked, as m_busy is otherwise cleared by an
    // answer. The raised number also makes an answer that still arrives fail its check.
    if (m_busy && !running) {
        // The run ended under the request: its answer will not come.
        ++m_request;
        setBusy(false);
    }
    m_guest->setEnabled(running && !m_busy);
    m_local->setEnabled(running && !m_busy);
    m_forward->setEnabled(running && !m_busy);
    if (!running) {
        // Nothing is left to read from, so the scan ends without a finished signal. Clearing
        // m_wasRunning lets the next start of the machine read the ports again.
        m_scan.cancel();
        m_wasRunning = false;
        // Empty arguments delete the old buttons; the call then returns before it writes a title,
        // because the machine is not running.
        showSuggestions({}, {});
        m_suggestionsTitle->clear();
        say(config.name + QStringLiteral(" is not running: start it to forward a port."), true);
        return;
    }
    // The first refresh of a run that finds an address starts the read. Later ones in the same run
    // skip it, so a burst of notifications does not restart ssh each time.
    if (!m_wasRunning && !m_vm->address().isEmpty()) {
        m_wasRunning = true;
        // Wipes a leftover error such as the "is not running" line, but keeps a success message.
        if (m_status->property("error").toBool()) say({}, false);
        rescan();
    } else if (m_vm->address().isEmpty()) {
        m_suggestionsTitle->setText(QStringLiteral("Waiting for the guest's SSH server to list its ports…"));
    }
}

// The old suggestion buttons stay up during the read; showSuggestions() replaces them when it
// ends.
void PortForwardDialog::rescan() {
    m_suggestionsTitle->setText(QStringLiteral("Reading the ports the guest listens on…"));
    m_scan.start(*m_vm);
}

// Rebuilds the rows from the record. A layout item does not own its widget, so each row is taken
// apart by hand: the widget, its item, then the row layout, which is itself the outer item. The
// widgets die at once, so this must not run inside a click signal of one of these buttons.
void PortForwardDialog::showForwards() {
    while (QLayoutItem* item = m_forwardRows->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* part = row->takeAt(0)) {
                delete part->widget();
                delete part;
            }
        }
        delete item;
    }
    // These lists point at the widgets just deleted; setBusy() would touch freed buttons if they
    // kept them.
    m_removeButtons.clear();
    m_forwardLines.clear();
    m_moveButtons.clear();
    const QList<PortForward>& forwards = m_vm->config().forwards;
    const QList<PortForward> notOpen = m_vm->forwardsNotOpen();
    for (const PortForward& forward : forwards) {
        auto* row = new QHBoxLayout;
        // Kept in the record is not open: one whose local port another program held at the start
        // was left out of this run.
        const bool open = !notOpen.contains(forward);
        auto* label = new QLabel(open ? forward.text()
                                      : forward.text() + QStringLiteral(" — not open: port %1 is in use on this computer")
                                                             .arg(forward.hostPort),
                                 m_controls);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
        row->addWidget(label, 1);
        m_forwardLines.append(label);
        if (!open) {
            const quint16 free = ForwardRecord::proposedHostPort(forward.guestPort, forwards);
            // 0 means no free port was found; the row then has its text and Remove but no move
            // button.
            if (free != 0) {
                auto* move = new QPushButton(QStringLiteral("Use Port %1").arg(free), m_controls);
                move->setAutoDefault(false);
                move->setEnabled(!m_busy);
                move->setToolTip(QStringLiteral("Forward the guest's port %1 to 127.0.0.1:%2 instead")
                                     .arg(forward.guestPort)
                                     .arg(free));
                // The forward is captured by value, because the loop's reference points into the
                // record's list, which the move itself changes.
                connect(move, &QPushButton::clicked, this, [this, forward, free] { moveForward(forward, free); });
                row->addWidget(move);
                m_moveButtons.append(move);
            }
        }
        auto* remove = new QPushButton(QStringLiteral("Remove"), m_controls);
        remove->setAutoDefault(false);
        remove->setEnabled(!m_busy);
        remove->setToolTip(QStringLiteral("Close 127.0.0.1:%1").arg(forward.hostPort));
        connect(remove, &QPushButton::clicked, this, [this, forward] { removeForward(forward); });
        row->addWidget(remove);
        m_forwardRows->addLayout(row);
        m_removeButtons.append(remove);
    }
    m_noForwards->setVisible(forwards.isEmpty());
}

// Serves both the scan's finished signal and refresh(), which passes empty arguments to clear. The
// old buttons go first in every case, so an error or a stopped machine leaves none behind.
void PortForwardDialog::showSuggestions(const QList<ListeningPorts::Port>& ports, const QString& error) {
    for (QPushButton* button : std::as_const(m_suggestionButtons))
        delete button;
    m_suggestionButtons.clear();
    m_pickable.clear();
    // Keeps the full list, beyond the ports that get a button, so addForward() can also judge a
    // typed port. After an error it is empty, and no port counts as heard or as loopback-only.
    m_ports = error.isEmpty() ? ports : QList<ListeningPorts::Port>();
    if (!error.isEmpty()) {
        m_suggestionsTitle->setText(QStringLiteral("The guest's listening ports could not be read: ") +
                                    error);
        return;
    }
    if (m_vm->state().kind != VMState::Kind::running) return;
    // A guest may listen on thousands of ports: a button each would bury the dialog, and any other
    // port can still be typed.
    const QList<ListeningPorts::Port> shown = ports.mid(0, maxSuggestions);
    // With 60 ports the title reads "the first 48 of 60 ports"; with 48 or fewer the short form is
    // used.
    m_suggestionsTitle->setText(
        ports.isEmpty() ? QStringLiteral("The guest listens on no TCP port.")
        : shown.size() < ports.size()
            ? QStringLiteral(
                  "Listening in the guest (click to forward; the first %1 of %2 ports, type any other):")
                  .arg(shown.size())
                  .arg(ports.size())
            : QStringLiteral("Listening in the guest (click to forward):"));
    auto* grid = static_cast<QGridLayout*>(m_suggestionBox->layout());
    const QList<PortForward>& forwards = m_vm->config().forwards;
    for (const ListeningPorts::Port& port : shown) {
        auto* button = new QPushButton(suggestionText(port), m_suggestionBox);
        button->setAutoDefault(false);
        // Compares guest ports alone, so a port forwarded to a different local number, or kept but
        // not open in this run, counts as forwarded too.
        const bool forwarded = std::any_of(forwards.begin(), forwards.end(), [&](const PortForward& forward) {
            return forward.guestPort == port.port;
        });
        // Tested before the forwarded case, so a port that is both shows the loopback reason, the
        // one the user has to act on.
        if (port.loopbackOnly) {
            button->setEnabled(false);
            button->setToolTip(QStringLiteral("Bound to the guest's own loopback: a forward cannot reach it. "
                                              "Have the service listen on all addresses (0.0.0.0)."));
        } else if (forwarded) {
            button->setEnabled(false);
            button->setToolTip(QStringLiteral("Already forwarded"));
        } else {
            button->setToolTip(QStringLiteral("Forward the guest's port %1").arg(port.port));
            button->setEnabled(!m_busy);
            // setBusy() enables everything in this list again after a request, so the two disabled
            // kinds above must stay out of it.
            m_pickable.append(button);
            // The click replaces a local port the user typed with a fresh proposal. setText()
            // sends no textEdited, so guestEdited() is called by hand before addForward() reads
            // both fields.
            connect(button, &QPushButton::clicked, this, [this, port = port.port] {
                m_guest->setText(QString::number(port));
                m_localProposed = true;
                guestEdited();
                addForward();
            });
        }
        // The count before the append is this button's index: 5 gives row 5 / 4 = 1 and column 5 %
        // 4 = 1.
        const int index = int(m_suggestionButtons.size());
        grid->addWidget(button, index / suggestionsPerLine, index % suggestionsPerLine);
        m_suggestionButtons.append(button);
    }
}

// Makes the local field follow the guest field at each keystroke, so typing 8000 proposes for 8,
// 80, 800 and 8000 in turn. It stops once the user has typed a local port.
void PortForwardDialog::guestEdited() {
    if (!m_localProposed) return;
    const auto guest = portIn(m_guest);
    // An unusable guest port clears the proposal, so no number for an earlier guest port is left
    // standing.
    if (!guest) {
        m_local->clear();
        return;
    }
    const quint16 local = proposedLocalPort(*guest, m_vm->config().forwards);
    // With no free port the field stays empty, and addForward() then asks for one.
    m_local->setText(local ? QString::number(local) : QString());
}

// Checks the guest port, the local port and then the loopback binding. Each refusal says why, puts
// the focus on the field to change and sends no request.
void PortForwardDialog::addForward() {
    // Enter and the suggestion buttons come here without the Forward button, so its enabled state
    // is checked too; that also covers a machine that is not running.
    if (m_busy || !m_forward->isEnabled()) return;
    const auto guest = portIn(m_guest);
    const auto local = portIn(m_local);
    if (!guest) {
        say(QStringLiteral("Type the guest's port: a number from 1 to 65535."), true);
        m_guest->setFocus();
        return;
    }
    if (!local) {
        say(QStringLiteral("Type the local port: a number from 1 to 65535."), true);
        m_local->setFocus();
        return;
    }
    // A forward arrives on the guest's network card: a service bound to its loopback never sees it.
    const auto listening = std::find_if(m_ports.begin(), m_ports.end(),
                                        [&](const ListeningPorts::Port& port) { return port.port == *guest; });
    // A port missing from m_ports is let through: the last read may have failed or be out of date,
    // and the service may start later.
    if (listening != m_ports.end() && listening->loopbackOnly) {
        say(QStringLiteral("The guest's port %1 listens only on the guest's own loopback (127.0.0.1), which a "
                           "forward cannot reach. Have the service listen on all addresses (0.0.0.0), then "
                           "forward it.")
                .arg(*guest),
            true);
        m_guest->setFocus();
        return;
    }
    // Settled now and captured by value, because a new read may replace m_ports before the answer
    // comes.
    const bool heard = listening != m_ports.end();
    const PortForward forward{*guest, *local};
    // Busy state and request number are set before the call, so an answer that arrives from inside
    // it finds both in place.
    setBusy(true);
    say(QStringLiteral("Forwarding…"), false);
    QPointer<PortForwardDialog> self(this);
    const int request = ++m_request;
    m_vm->addForward(forward, [self, request, forward, heard](const QString& error) {
        // The dialog may have been deleted, or the request given up by refresh(), before the
        // answer comes. In both cases nothing here is touched.
        if (!self || self->m_request != request) return;
        self->setBusy(false);
        // On an error the fields keep their text, so the user can change one number and try again.
        if (!error.isEmpty()) {
            self->say(error + QLatin1Char('.'), true);
            return;
        }
        // Said only of a port the guest was seen listening on.
        self->say(heard ? QStringLiteral("Forwarded: ") + forward.text() +
                              QStringLiteral(" now reaches the guest, here and at every start.")
                        : QStringLiteral("Forwarded: ") + forward.text() +
                              QStringLiteral(" is open, here and at every start; nothing in the guest "
                                             "listened on port %1 when its ports were last read.")
                                  .arg(forward.guestPort),
                  false);
        self->m_guest->clear();
        self->m_local->clear();
        // clear() sends no textEdited, so the flag is set by hand; otherwise a local port typed
        // for this forward would stop proposals for the next.
        self->m_localProposed = true;
        self->refresh();
        // refresh() does not read again within the same run, so this call is what marks the new
        // port as already forwarded among the suggestions.
        self->rescan();
        emit self->forwardsChanged();
    });
}

// Does not ask for a running machine, so a forward kept in a stopped machine's record can be
// removed as well.
void PortForwardDialog::removeForward(const PortForward& forward) {
    if (m_busy) return;
    setBusy(true);
    QPointer<PortForwardDialog> self(this);
    const int request = ++m_request;
    // The button that was clicked is deleted when the list is redrawn: not from inside its own signal.
    QMetaObject::invokeMethod(
        this,
        [self, request, forward] {
            if (!self) return;
            self->m_vm->removeForward(forward, [self, request, forward](const QString& error) {
                if (!self || self->m_request != request) return;
                self->setBusy(false);
                if (!error.isEmpty()) {
                    self->say(error + QLatin1Char('.'), true);
                    return;
                }
                self->say(QStringLiteral("Removed: 127.0.0.1:%1 is closed.").arg(forward.hostPort), false);
                self->refresh();
                // A new read lets the port be offered again; a stopped guest has nothing to answer
                // it.
                if (self->m_vm->state().kind == VMState::Kind::running) self->rescan();
                emit self->forwardsChanged();
            });
        },
        Qt::QueuedConnection);
}

// Both steps share one request number and one busy period, so no other request of this dialog can
// come between the removal and the add.
void PortForwardDialog::moveForward(const PortForward& forward, quint16 hostPort) {
    if (m_busy) return;
    setBusy(true);
    say(QStringLiteral("Forwarding…"), false);
    QPointer<PortForwardDialog> self(this);
    const int request = ++m_request;
    const PortForward moved{forward.guestPort, hostPort};
    // The button that was clicked is deleted when the list is redrawn: not from inside its own signal.
    QMetaObject::invokeMethod(
        this,
        [self, request, forward, moved] {
            if (!self) return;
            self->m_vm->removeForward(forward, [self, request, moved](const QString& error) {
                if (!self || self->m_request != request) return;
                // A failed removal ends the move here; the add is sent only after the old forward
                // is gone.
                if (!error.isEmpty()) {
                    self->setBusy(false);
                    self->say(error + QLatin1Char('.'), true);
                    return;
                }
                self->m_vm->addForward(moved, [self, request, moved](const QString& error) {
                    if (!self || self->m_request != request) return;
                    self->setBusy(false);
                    // Redrawn before the error is looked at, because the removal has changed the
                    // list whatever the add answered. The message comes after, so refresh() cannot
                    // wipe it.
                    self->refresh();
                    emit self->forwardsChanged();
                    if (!error.isEmpty()) {
                        self->say(error + QLatin1Char('.'), true);
                        return;
                    }
                    self->say(QStringLiteral("Forwarded: ") + moved.text() +
                                  QStringLiteral(" now reaches the guest, here and at every start."),
                              false);
                });
            });
        },
        Qt::QueuedConnection);
}

// The fields and Forward need a running machine, while Remove and the move buttons depend on busy
// alone. Rows drawn later take m_busy into account themselves, so both places must agree.
void PortForwardDialog::setBusy(bool busy) {
    m_busy = busy;
    const bool running = m_vm->state().kind == VMState::Kind::running;
    m_guest->setEnabled(running && !busy);
    m_local->setEnabled(running && !busy);
    m_forward->setEnabled(running && !busy);
    for (QPushButton* remove : std::as_const(m_removeButtons))
        remove->setEnabled(!busy);
    for (QPushButton* move : std::as_const(m_moveButtons))
        move->setEnabled(!busy);
    for (QPushButton* suggestion : std::as_const(m_pickable))
        suggestion->setEnabled(!busy);
}

void PortForwardDialog::say(const QString& text, bool error) {
    m_status->setText(text);
    // refresh() reads this property back to decide whether to wipe the line, so it is written for
    // successes too; a stale true would let a success message be cleared.
    m_status->setProperty("error", error);
}

} // namespace tovra::machines
