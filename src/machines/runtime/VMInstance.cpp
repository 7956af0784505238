#include "VMInstance.h"

#include "BackendChoice.h"
#include "VMNotifications.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "machines/library/disks/SnapshotStore.h"
#include "machines/library/records/ForwardRecord.h"
#include "machines/library/records/MachineLock.h"
#include "machines/library/records/RecordChange.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace tovra::machines {

VMInstance::VMInstance(VMConfig config, BackendFactory backends, VMScheduler& scheduler)
    : m_config(std::move(config)), m_backends(std::move(backends)), m_scheduler(scheduler) {}

VMInstance::~VMInstance() {
    // The back end's own destructor ends whatever still runs; no state is posted for a dying instance.
    m_stopTimer.reset();
    // QObject would cut these connections only after the members are gone, and m_vm is destroyed
    // as a member: a signal from its destructor must not reach a half-destroyed instance.
    if (m_vm) m_vm->disconnect(this);
}

void VMInstance::addForward(const PortForward& forward, ForwardDone done) {
    if (forward.guestPort == 0 || forward.hostPort == 0) {
        done(*ForwardRecord::conflict(m_config.forwards, forward));
        return;
    }
    if (m_state.kind != VMState::Kind::running || !m_vm) {
        done(QStringLiteral("%1 is not running: start it to forward a port").arg(m_config.name));
        return;
    }
    if (const auto problem = ForwardRecord::conflict(m_config.forwards, forward)) {
        done(*problem);
        return;
    }
    QPointer<VMInstance> self(this);
    m_vm->addForward(forward, [self, forward, done = std::move(done)](const QString& error) {
        if (!error.isEmpty() || !self) {
            done(error);
            return;
        }
        try {
            // The run holds the disk; the folder's lock keeps an operation's record change apart.
            self->m_config = RecordChange::apply(
                self->m_config, RecordChange::Machine::running,
                [&](const VMConfig& record) { return ForwardRecord::withForward(record, forward); });
        } catch (const VMError& failure) {
            // Not kept means not open either: a forward that vanishes at the next start would surprise.
            if (self->m_vm) self->m_vm->removeForward(forward, [](const QString&) {});
            done(failure.message());
            return;
        }
        done({});
    });
}

void VMInstance::removeForward(const PortForward& forward, ForwardDone done) {
    const bool running = m_state.kind == VMState::Kind::running && m_vm;
    if (!running && !m_state.isActive()) {
        // Nothing runs to ask: the record alone changes, as it is on disk under the machine's lock.
        try {
            changeRecord([&](const VMConfig& record) {
                if (!record.forwards.contains(forward))
                    throw VMError(QStringLiteral("Port %1 is not forwarded").arg(forward.hostPort));
                return ForwardRecord::withoutForward(record, forward.hostPort);
            });
        } catch (const VMError& failure) {
            done(failure.message());
            return;
        }
        done({});
        return;
    }
    if (!m_config.forwards.contains(forward)) {
        done(QStringLiteral("Port %1 is not forwarded").arg(forward.hostPort));
        return;
    }
    if (!running) {
        done(QStringLiteral("%1 is starting or stopping: try again once it has").arg(m_config.name));
        return;
    }
    QPointer<VMInstance> self(this);
    m_vm->removeForward(forward, [self, forward, done = std::move(done)](const QString& error) {
        if (!error.isEmpty() || !self) {
            done(error);
            return;
        }
        try {
            self->m_config = RecordChange::apply(self->m_config, RecordChange::Machine::running,
                                                 [&](const VMConfig& record) {
                                                     VMConfig changed = record;
                                                     changed.forwards.removeAll(forward);
                                                     return changed;
                                                 });
        } catch (const VMError& failure) {
            done(failure.message());
            return;
        }
        done({});
    });
}

VMConfig VMInstance::changeRecord(const std::function<VMConfig(const VMConfig&)>& change) {
    if (m_state.isActive()) throw VMError(QStringLiteral("%1 is running. Stop it first.").arg(m_config.name));
    const VMConfig changed = RecordChange::apply(m_config, RecordChange::Machine::stopped, change);
    setConfig(changed);
    return changed;
}

QString VMInstance::backendName() const {
    if (m_vm && !m_vm->acceleratorName().isEmpty()) return m_vm->acceleratorName();
    return BackendChoice::runsOn();
}

void VMInstance::retire() {
    m_retired = true;
}

void VMInstance::refuseStarts(const QString& reason) {
    m_startsRefused = reason;
}

// The emit inside post() runs directly connected handlers before this returns, so callers put the
// other fields in order first, as with cleanUp() before a final state.
void VMInstance::setState(const VMState& state) {
    m_state = state;
    VMNotifications::instance().post(m_config.id);
}

void VMInstance::addListener(const QUuid& key, std::function<void(const QByteArray&)> callback) {
    m_listeners.insert(key, std::move(callback));
}

void VMInstance::removeListener(const QUuid& key) {
    m_listeners.remove(key);
}

bool VMInstance::hasConsoleInput() const {
    // A paused or stopping run has no input even though its back end still exists, so
    // writeToGuest() drops what is typed then.
    return m_vm && (m_state.kind == VMState::Kind::starting || m_state.kind == VMState::Kind::running) &&
           m_vm->hasConsoleInput();
}

void VMInstance::writeToGuest(const QByteArray& bytes) {
    if (hasConsoleInput() && !bytes.isEmpty()) m_vm->writeConsole(bytes);
}

void VMInstance::holdConsoleOutput(bool hold) {
    // Remembered as well as passed on, because without a run there is no back end to tell;
    // launch() gives the flag to the next one.
    m_consoleHeld = hold;
    if (m_vm) m_vm->holdConsoleOutput(hold);
}

QList<PortForward> VMInstance::forwardsNotOpen() const {
    QList<PortForward> left;
    if (!m_vm || m_state.kind != VMState::Kind::running) return left;
    for (const PortForward& forward : m_config.forwards)
        if (!m_vm->forwardIsOpen(forward)) left.append(forward);
    return left;
}

QString VMInstance::address() const {
    return m_vm ? m_vm->address() : QString();
}

quint16 VMInstance::sshPort() const {
    return m_vm ? m_vm->sshPort() : 0;
}

void VMInstance::start() {
    // The state is not changed here: it turns to running when the back end's resumed signal
    // arrives.
    if (m_state.kind == VMState::Kind::paused) {
        if (m_vm) m_vm->resume();
        return;
    }
    launch(false);
}

void VMInstance::startWithoutSavingChanges() {
    // A paused run goes on as it began; a new one is what this asks for.
    if (m_state.kind == VMState::Kind::paused) return;
    launch(true);
}

bool VMInstance::discardsChanges() const {
    return m_vm && m_vm->discardsChanges();
}

void VMInstance::setConfig(const VMConfig& config) {
    // The back end of a run was built from m_config, so the record is not swapped under it. The id
    // must match because it also names the machine's folder and its notifications.
    if (m_state.isActive() || config.id != m_config.id) return;
    m_config = config;
    VMNotifications::instance().post(m_config.id);
}

QString VMInstance::changesGoneNotice() {
    return QStringLiteral("This run did not save changes: what it changed on the disk is gone.");
}

void VMInstance::launch(bool discardChanges) {
    if (m_state.isActive() || m_retired) return;
    if (!m_startsRefused.isEmpty()) {
        emit notice(m_startsRefused);
        return;
    }
    // The console starts machines too: an operation on the files is refused here in our words,
    // not left to fail in QEMU on the disk's lock.
    const QString folder = QDir(VMLibrary::directory()).filePath(m_config.id);
    if (MachineLock::operationUnderWay(folder)) {
        emit notice(MachineLock::underWayText(m_config.name));
        return;
    }
    // A restore cut short (this program or tovra killed during its swap) is finished or undone
    // before the guest boots, so the record the run uses describes the disk it gets.
    try {
        const SnapshotStore::Recovery recovery = SnapshotStore::recover(m_config);
        if (recovery.record && recovery.record->id == m_config.id) m_config = *recovery.record;
        if (!recovery.text.isEmpty()) emit notice(recovery.text);
    } catch (const VMError& error) {
        setState(VMState::failed(error.message()));
        return;
    }

    std::unique_ptr<VMBackend> vm;
    try {
        vm = m_backends(m_config);
        vm->setDiscardsChanges(discardChanges);
        vm->configure();
    } catch (const VMError& error) {
        vm.reset();
        cleanUp();
        setState(VMState::failed(error.message()));
        return;
    } catch (const std::exception& error) {
        vm.reset();
        cleanUp();
        setState(VMState::failed(QString::fromLocal8Bit(error.what())));
        return;
    }

    VMBackend* raw = vm.get();
    attach(raw);
    m_vm = std::move(vm);
    m_history.clear();
    watchBoot();
    setState(VMState::starting());
    raw->start();
}

bool VMInstance::adopt() {
    if (m_state.isActive() || m_retired) return false;
    std::unique_ptr<VMBackend> vm;
    std::optional<VMBackend::Adopted> adopted;
    try {
        vm = m_backends(m_config);
        adopted = vm->adopt();
    } catch (const std::exception&) {
        return false;
    }
    if (!adopted) return false;
    attach(vm.get());
    m_vm = std::move(vm);
    m_history = adopted->history;
    if (m_history.size() > historyLimit) m_history.remove(0, m_history.size() - historyKeep);
    // Its boot, if it was still booting, was watched by the owner that started it.
    m_boot.reset();
    m_startedAt = adopted->runningSince;
    setState(VMState::running());
    return true;
}

void VMInstance::keepSSHPort() {
    const quint16 port = m_vm ? m_vm->sshPort() : 0;
    if (port == 0 || port == m_config.sshPort) return;
    try {
        // The run holds the disk; the folder's lock keeps an operation's record change apart.
        m_config = RecordChange::apply(m_config, RecordChange::Machine::running, [port](const VMConfig& record) {
            VMConfig changed = record;
            changed.sshPort = port;
            return changed;
        });
    } catch (const VMError&) {
        // Nothing is lost: the run goes on with its port, and the next start takes the one kept
        // before, else a free one, as every start did before ports were kept.
    }
}

void VMInstance::attach(VMBackend* raw) {
    raw->holdConsoleOutput(m_consoleHeld);
    // Every callback names the run it belongs to: a late signal of an earlier run finds a different
    // (or no) back end and does nothing.
    const auto current = [this, raw] { return m_vm.get() == raw; };
    connect(raw, &VMBackend::consoleOutput, this, [this, current](const QByteArray& bytes) {
        if (current()) received(bytes);
    });
    connect(raw, &VMBackend::bootLogOutput, this, [this, current](const QByteArray& bytes) {
        if (current() && m_boot) m_boot->feedLog(bytes);
    });
    connect(raw, &VMBackend::started, this, [this, current](bool ok, const QString& error) {
        if (!current()) return;
        if (ok && m_state.kind == VMState::Kind::starting) {
            m_startedAt = QDateTime::currentDateTime();
            keepSSHPort();
            setState(VMState::running());
        } else if (!ok) {
            // While stopping, the user wanted it off and off it is, whichever end came first.
            const bool wanted = m_state.kind == VMState::Kind::stopping;
            cleanUp();
            setState(wanted ? VMState::stopped() : VMState::failed(error));
        }
    });
    connect(raw, &VMBackend::stopFinished, this, [this, current] {
        if (!current()) return;
        cleanUp();
        setState(VMState::stopped());
    });
    connect(raw, &VMBackend::guestStopped, this, [this, current] {
        if (!current()) return;
        cleanUp();
        setState(VMState::stopped());
    });
    connect(raw, &VMBackend::stoppedWithError, this, [this, current](const QString& message) {
        if (!current()) return;
        cleanUp();
        setState(VMState::failed(message));
    });
    connect(raw, &VMBackend::addressChanged, this, [this, current, raw] {
        if (!current()) return;
        if (m_boot && !raw->address().isEmpty()) m_boot->sshAnswered();
        emit addressChanged();
    });
    connect(raw, &VMBackend::paused, this, [this, current](const QString& reason) {
        if (current() && m_state.kind == VMState::Kind::running) setState(VMState::paused(reason));
    });
    connect(raw, &VMBackend::resumed, this, [this, current] {
        if (current() && m_state.kind == VMState::Kind::paused) setState(VMState::running());
    });
    connect(raw, &VMBackend::notice, this, [this, current](const QString& text) {
        if (!current()) return;
        // The run's own facts (the accelerator it fell back to, forwards left out) stay in the
        // history, so that a console opened later reads them too.
        m_history += statusLine(text);
        if (m_history.size() > historyLimit) m_history.remove(0, m_history.size() - historyKeep);
        emit notice(text);
    });
}

QByteArray VMInstance::statusLine(const QString& text) {
    return "\r\n\x1b[2m[tovra] " + text.toUtf8() + "\x1b[0m\r\n";
}

void VMInstance::stop(double timeoutSeconds) {
    // A paused guest cannot answer the power button.
    if (m_state.kind == VMState::Kind::paused) {
        forceStop();
        return;
    }
    // A second stop() while stopping returns here, so it neither presses the button again nor
    // extends the deadline.
    if (!m_vm || (m_state.kind != VMState::Kind::starting && m_state.kind != VMState::Kind::running)) return;
    // If the guest cannot be asked, or the request fails, the power is cut at once. Otherwise,
    // with a timeout of 30, a guest still up after 30 seconds gets forceStop(); one that ends
    // sooner has the timer dropped by cleanUp().
    if (m_vm->canRequestStop() && m_vm->requestStop()) {
        if (m_boot) m_boot->quiet();
        setState(VMState::stopping());
        m_stopTimer.reset();
        m_stopTimer = m_scheduler.singleShot(timeoutSeconds, [self = QPointer(this)] {
            if (self) self->forceStop();
        });
        return;
    }
    forceStop();
}

void VMInstance::forceStop() {
    if (!m_vm || !m_state.isActive()) return;
    // A forced stop makes the deadline pointless. This may run inside that timer's own callback,
    // so a timer must bear being destroyed there.
    m_stopTimer.reset();
    // With a back end that cannot stop, no signal is waited for: the run is ended right here.
    if (!m_vm->canStop()) {
        cleanUp();
        setState(VMState::stopped());
        return;
    }
    // Completion arrives as stopFinished, handled with the other endings of the run.
    m_vm->stop();
}

// Sets no state; that is left to the caller. It also works without a back end, as after a failed
// launch, and since it lets go of m_vm the discard notice appears once per run.
void VMInstance::cleanUp() {
    m_stopTimer.reset();
    m_boot.reset();
    if (m_vm) {
        if (m_vm->discardsChanges()) emit notice(changesGoneNotice());
        // The object lives on until the event loop deletes it, so its signals are cut before it is
        // let go.
        m_vm->disconnect(this);
        // Often called from inside one of the back end's own signals: let that call return first.
        m_vm.release()->deleteLater();
    }
    m_startedAt.reset();
}

void VMInstance::received(const QByteArray& chunk) {
    // Appended before the listeners run, so one that reads the history finds this chunk in it.
    m_history.append(chunk);
    // At 524289 bytes, for example, the oldest 131073 go and 393216 stay. The cut counts bytes, so
    // the history can begin in the middle of a line.
    if (m_history.size() > historyLimit) m_history.remove(0, m_history.size() - historyKeep);
    // A listener may remove itself (or another) while being called: walk a copy.
    const auto listeners = m_listeners;
    // A listener removed during the walk still gets this chunk; one added during it starts with
    // the next.
    for (const auto& callback : listeners)
        callback(chunk);
    // After the listeners, so a stage's status line follows the line that marked it.
    if (m_boot) m_boot->feed(chunk);
}

void VMInstance::watchBoot() {
    m_boot.reset();
    // Read once per launch, so switching it during a run takes effect at the next start.
    if (!m_readsBoot) return;
    // Only into a machine folder that holds a record: an instance made for a test or a benchmark
    // has none, and writes nothing.
    const QDir folder(QDir(VMLibrary::directory()).filePath(m_config.id));
    const QString file = QFileInfo::exists(folder.filePath(QLatin1String(VMFiles::config)))
                             ? folder.filePath(QLatin1String(VMFiles::bootTimes))
                             : QString();
    m_boot = std::make_unique<BootWatch>(m_scheduler, file);
    m_boot->onStage = [this](BootStage stage, double seconds) {
        emit notice(stageNotice(stage, seconds));
        emit bootChanged();
    };
    m_boot->onSlow = [this](const BootProgress& progress) {
        emit notice(slowNotice(progress));
        emit bootChanged();
    };
}

std::optional<BootProgress> VMInstance::bootProgress() const {
    // A finished boot has no progress to show, but its watcher stays until the run ends, so
    // bootTimes() still answers.
    if (!m_boot || m_boot->finished()) return std::nullopt;
    if (m_state.kind != VMState::Kind::starting && m_state.kind != VMState::Kind::running) return std::nullopt;
    return m_boot->progress();
}

std::optional<BootTimes> VMInstance::bootTimes() const {
    if (!m_boot) return std::nullopt;
    return m_boot->times();
}

QString VMInstance::stageNotice(BootStage stage, double seconds) {
    return QStringLiteral("Boot: ") + BootStages::name(stage) + QStringLiteral(" · ") +
           BootStages::secondsText(seconds);
}

QString VMInstance::slowNotice(const BootProgress& progress) {
    return QStringLiteral("Boot: ") + BootStages::name(progress.stage) + QStringLiteral(" has taken ") +
           BootStages::secondsText(progress.secondsInStage) + QStringLiteral(" (usually ") +
           BootStages::secondsText(progress.usualSeconds) + QStringLiteral(")");
}

} // namespace tovra::machines
