#pragma once

#include "GuestPortScan.h"
#include "machines/library/access/ListeningPorts.h"
#include "machines/library/records/PortForward.h"

#include <QDialog>
#include <QList>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tovra::machines {

class VMInstance;

// "Forward a Port…" for one machine: its forwards with a Remove button each, a guest port and a
// local port (a free one proposed) to add, and the ports the guest listens on as one-click
// suggestions, read over SSH while the dialog is open. Ports bound to the guest's own loopback are
// shown but cannot be picked: a forward arrives on the guest's network card. A machine on a bridge
// has its own address, which the dialog shows instead.
class PortForwardDialog : public QDialog {
    Q_OBJECT
public:
    explicit PortForwardDialog(std::shared_ptr<VMInstance> vm, QWidget* parent = nullptr);
    ~PortForwardDialog() override;

    const std::shared_ptr<VMInstance>& vm() const { return m_vm; }

    // The local port offered for `guestPort`: the same number when that is free and not a
    // privileged port, else any free loopback port; never one of `taken`. 0 when none is free.
    static quint16 proposedLocalPort(quint16 guestPort, const QList<PortForward>& taken);
    // The suggestion button's text for a listening port.
    static QString suggestionText(const ListeningPorts::Port& port);

    // Reads the guest's listening ports again (the dialog does so when it opens).
    void rescan();

    QLineEdit* guestField() const { return m_guest; }
    QLineEdit* localField() const { return m_local; }
    QPushButton* forwardButton() const { return m_forward; }
    QLabel* status() const { return m_status; }
    QLabel* bridgeNote() const { return m_bridge; }
    // One per listening port, in port order, at most maxSuggestions of them.
    const QList<QPushButton*>& suggestions() const { return m_suggestionButtons; }
    static constexpr qsizetype maxSuggestions = 48;
    // What the suggestions are, or why there are none.
    QLabel* suggestionsTitle() const { return m_suggestionsTitle; }
    // The Remove button of each kept forward, in the record's order.
    const QList<QPushButton*>& removeButtons() const { return m_removeButtons; }
    // Each kept forward's line ("127.0.0.1:8080 → guest 80", and why it is not open), in the record's order.
    const QList<QLabel*>& forwardLines() const { return m_forwardLines; }
    // For a forward this run left out (its local port was taken): a button that moves it to a free port.
    const QList<QPushButton*>& moveButtons() const { return m_moveButtons; }
    bool isBusy() const { return m_busy; }

signals:
    // The forwards changed (added or removed).
    void forwardsChanged();

private:
    void build();
    void refresh();
    void showForwards();
    void showSuggestions(const QList<ListeningPorts::Port>& ports, const QString& error);
    void guestEdited();
    void addForward();
    void removeForward(const PortForward& forward);
    // Moves a forward left out of this run to `hostPort`: removed, then added there.
    void moveForward(const PortForward& forward, quint16 hostPort);
    void setBusy(bool busy);
    void say(const QString& text, bool error);
    bool onBridge() const;

    std::shared_ptr<VMInstance> m_vm;
    GuestPortScan m_scan;
    QLabel* m_title = nullptr;
    QLabel* m_bridge = nullptr;
    QWidget* m_controls = nullptr;
    QVBoxLayout* m_forwardRows = nullptr;
    QLabel* m_noForwards = nullptr;
    QLineEdit* m_guest = nullptr;
    QLineEdit* m_local = nullptr;
    QPushButton* m_forward = nullptr;
    QLabel* m_suggestionsTitle = nullptr;
    QWidget* m_suggestionBox = nullptr;
    QList<QPushButton*> m_suggestionButtons;
    QList<QPushButton*> m_removeButtons;
    QList<QLabel*> m_forwardLines;
    QList<QPushButton*> m_moveButtons;
    // The guest's listening ports as last read: a forward to one bound to its loopback is refused.
    QList<ListeningPorts::Port> m_ports;
    QList<QPushButton*> m_pickable; // the suggestions that can be forwarded
    QLabel* m_status = nullptr;
    bool m_busy = false;
    // The local port field holds what the dialog proposed, not something the user typed.
    bool m_localProposed = true;
    bool m_wasRunning = false;
    // Bumped by every request, so that an answer for a dialog state that has moved on is ignored.
    int m_request = 0;
};

} // namespace tovra::machines
