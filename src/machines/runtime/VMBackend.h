#pragma once

#include "machines/library/records/PortForward.h"
#include "machines/library/records/VMConfig.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tovra::machines {

// One run of one machine on a virtualization back end (QEMU, or a fake in tests): made afresh for
// every start and dropped when the machine has stopped. The instance's state machine drives it;
// all calls and signals happen on the main thread.
class VMBackend : public QObject {
    Q_OBJECT
public:
    ~VMBackend() override = default;

    // Builds the virtual hardware and everything it needs on disk. Throws VMError with the words
    // the user reads; nothing has been launched then.
    virtual void configure() = 0;

    // Launches the machine; `started` follows exactly once (unless the run is dropped first).
    virtual void start() = 0;

    // A run of this machine that an earlier owner of the machines left going when it crashed or was
    // killed: what it had written to the console meanwhile, and since when its guest runs.
    struct Adopted {
        QDateTime runningSince;
        QByteArray history;
    };
    // Takes such a run over, instead of configure() and start(): none when there is none (nothing
    // left, its process gone, or a process that is not this machine's). The run then goes on as one
    // started here; `started` may follow with false when it cannot be reached after all.
    virtual std::optional<Adopted> adopt() { return std::nullopt; }

    // The virtual power button. requestStop() returns whether the request was delivered; the guest
    // may still ignore it.
    virtual bool canRequestStop() const = 0;
    virtual bool requestStop() = 0;

    // Pulling the power: `stopFinished` follows exactly once, whatever the outcome, once nothing of
    // the machine runs any more.
    virtual bool canStop() const = 0;
    virtual void stop() = 0;

    // Bytes for the guest's console (hvc0). Dropped when there is no console input.
    virtual bool hasConsoleInput() const = 0;
    virtual void writeConsole(const QByteArray& bytes) = 0;
    // While held, the guest's console output is kept back from the listeners (it waits in the guest
    // where the back end can make the guest wait, else in the back end up to a bound of its own),
    // never lost.
    virtual void holdConsoleOutput(bool hold) { (void)hold; }

    // Where SSH reaches the guest: "127.0.0.1:P" with user networking once the guest's SSH server
    // answered, the leased IP on a bridge; empty while unknown. sshPort(): P, or 0 on a bridge.
    virtual QString address() const { return {}; }
    virtual quint16 sshPort() const { return 0; }

    // Lets a guest paused by the host (a disk error) run on; false when it is not paused or the
    // request could not be delivered. `resumed` follows when it runs again.
    virtual bool resume() { return false; }
    // Opens (closes) a guest port on this computer's loopback while the machine runs. `done` follows
    // exactly once, at once or later, with an empty text on success or the words the user reads; never
    // after the back end is gone.
    using ForwardDone = std::function<void(const QString& error)>;
    virtual void addForward(const PortForward& forward, ForwardDone done);
    virtual void removeForward(const PortForward& forward, ForwardDone done);
    // Whether this run opened the record's `forward`: false for one left out at the start because
    // another program held its local port.
    virtual bool forwardIsOpen(const PortForward& forward) const {
        (void)forward;
        return true;
    }

    // The user-facing name of what the run uses ("QEMU + KVM"); empty when the back end has none.
    virtual QString acceleratorName() const { return {}; }

    // Set before configure(): the run keeps the disk as it was, and whatever the guest writes is
    // gone when it ends.
    void setDiscardsChanges(bool discards) { m_discardsChanges = discards; }
    bool discardsChanges() const { return m_discardsChanges; }

signals:
    void started(bool ok, const QString& error);
    void stopFinished();
    // The guest powered the machine off.
    void guestStopped();
    // The machine ended for a reason of its own; `message` is what the user reads.
    void stoppedWithError(const QString& message);
    // Each piece of console output as it arrives.
    void consoleOutput(const QByteArray& bytes);
    // The guest's early serial line as it arrives: the kernel and init write there before the
    // console proper comes up.
    void bootLogOutput(const QByteArray& bytes);
    void addressChanged();
    // The host paused the guest; `reason` is what the user reads ("disk full", QEMU's words).
    void paused(const QString& reason);
    void resumed();
    // Something the user should know about the run, for the console's status line.
    void notice(const QString& text);

private:
    bool m_discardsChanges = false;
};

// Makes the back end of one run of `config`. The program's factory is the QEMU one.
using BackendFactory = std::function<std::unique_ptr<VMBackend>(const VMConfig& config)>;

} // namespace tovra::machines
