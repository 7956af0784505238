#pragma once

#include "VMBackend.h"
#include "VMScheduler.h"
#include "VMState.h"
#include "machines/library/records/VMConfig.h"
#include "machines/runtime/boot/BootWatch.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace tovra::machines {

// One machine at run time: its record, its state, the back end of its current run and the recent
// output of its console. Main thread only.
class VMInstance : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype historyLimit = 524288;
    // What a trim keeps: three quarters of the limit, so a trim happens at most once per 128 KiB.
    static constexpr qsizetype historyKeep = historyLimit / 4 * 3;

    VMInstance(VMConfig config, BackendFactory backends, VMScheduler& scheduler = VMScheduler::system());
    ~VMInstance() override;

    const VMConfig& config() const { return m_config; }
    // Every assignment posts VMNotifications::vmsDidChange(config().id).
    VMState state() const { return m_state; }
    // When the machine reached running; empty otherwise.
    std::optional<QDateTime> startedAt() const { return m_startedAt; }
    // What the current run uses ("QEMU + KVM", "QEMU (emulated)"), else what a start now would.
    QString backendName() const;

    const QByteArray& consoleHistory() const { return m_history; }
    // The bytes of a dim status line on the console: CR LF, ESC "[2m[tovra] ", text, ESC "[0m", CR LF.
    static QByteArray statusLine(const QString& text);
    // Listeners receive each new chunk of output (never the history), on the main thread.
    void addListener(const QUuid& key, std::function<void(const QByteArray&)> callback);
    void removeListener(const QUuid& key);

    // Console input exists while a run is starting or running.
    bool hasConsoleInput() const;
    // Dropped when there is no console input.
    void writeToGuest(const QByteArray& bytes);
    // See VMBackend::holdConsoleOutput; it lasts across runs until released.
    void holdConsoleOutput(bool hold);

    // From stopped or failed; from paused it lets the guest run on. Failures end in failed, never
    // throw. Refused (with a notice) once the instance is retired or starts are refused.
    void start();
    // The same start with the disk in snapshot mode: the guest runs as usual, and what it writes to
    // its disk is gone when the run ends (the console says so then).
    void startWithoutSavingChanges();
    // Takes over the run an earlier owner of the machines left going when it crashed or was killed
    // (VMBackend::adopt): running since its guest came up, with the console history it left. False
    // when there is none to take, and for an active or retired instance.
    bool adopt();
    // Whether the current run keeps the disk as it was; false when nothing runs.
    bool discardsChanges() const;
    // The record as it now is on disk (after a resize or a restore), for a machine that is not
    // active; ignored otherwise, and for another machine's record.
    void setConfig(const VMConfig& config);
    // The console's line when a run that kept the disk as it was has ended.
    static QString changesGoneNotice();
    // Presses the power button and pulls the power `timeoutSeconds` later if the guest is still up.
    void stop(double timeoutSeconds);
    void forceStop();

    // Opens guest port `forward.guestPort` on 127.0.0.1:`forward.hostPort` now, and keeps it in the
    // record so that every later start opens it again. Only while running. `done` follows exactly
    // once (possibly at once) with "" or the words the user reads: not running, forward exists, port
    // in use, QEMU's refusal, the record not written.
    using ForwardDone = VMBackend::ForwardDone;
    void addForward(const PortForward& forward, ForwardDone done);
    // Closes it (when running) and drops it from the record; a stopped machine's record changes alone.
    // Every record change is made under the machine's lock from the record on disk (RecordChange);
    // a refusal (an operation holds the machine) is the lock's words.
    void removeForward(const PortForward& forward, ForwardDone done);
    // A stopped machine's record changed by `change` under the machine's lock, from the record on
    // disk; the result is this instance's record too and is returned. Throws VMError: the machine
    // is active, RecordChange::apply's refusals.
    VMConfig changeRecord(const std::function<VMConfig(const VMConfig&)>& change);
    // The record's forwards the current run left out: their local port was taken at its start. None
    // while the machine is not running.
    QList<PortForward> forwardsNotOpen() const;

    // Where the boot of the current run is, while the machine is starting or running and its boot
    // has not yet reached a login prompt or SSH; none otherwise.
    std::optional<BootProgress> bootProgress() const;
    // The stages the current run has reached so far (also kept in the machine's folder).
    std::optional<BootTimes> bootTimes() const;
    // Whether console output is read for the boot's stages (on by default; off for measuring what
    // reading them costs).
    void setReadsBoot(bool reads) { m_readsBoot = reads; }
    // The boot's line for the console when it reaches `stage` `seconds` after the start.
    static QString stageNotice(BootStage stage, double seconds);
    static QString slowNotice(const BootProgress& progress);

    // See VMBackend::address(); empty when the machine does not run.
    QString address() const;
    quint16 sshPort() const;

    // The machine was deleted (or its record replaced): this instance never starts again.
    void retire();
    bool isRetired() const { return m_retired; }
    // Starts asked for from now on are refused with `reason` as a notice (the program is quitting).
    void refuseStarts(const QString& reason);

signals:
    // The address became known or was forgotten; the state did not change.
    void addressChanged();
    // The boot reached a new stage, or its stage ran far past its usual time.
    void bootChanged();
    // A line for the console's status: what the run or the program wants the user to know.
    void notice(const QString& text);

private:
    void launch(bool discardChanges);
    // Keeps the SSH port of the run that just came up in the record, for the next start.
    void keepSSHPort();
    // Follows the run's signals into the instance's state.
    void attach(VMBackend* run);
    void setState(const VMState& state);
    void received(const QByteArray& chunk);
    void cleanUp();
    void watchBoot();

    VMConfig m_config;
    BackendFactory m_backends;
    VMScheduler& m_scheduler;
    VMState m_state;
    std::optional<QDateTime> m_startedAt;
    std::unique_ptr<VMBackend> m_vm;
    std::unique_ptr<VMTimer> m_stopTimer;
    std::unique_ptr<BootWatch> m_boot;
    bool m_readsBoot = true;
    bool m_consoleHeld = false;
    QByteArray m_history;
    QHash<QUuid, std::function<void(const QByteArray&)>> m_listeners;
    bool m_retired = false;
    QString m_startsRefused;
};

} // namespace tovra::machines
