#include "QemuBackend.h"

#include "HostForward.h"
#include "machines/library/HostKeys.h"
#include "machines/library/LeaseFile.h"
#include "machines/library/LibvirtStatusFile.h"
#include "machines/library/RunFiles.h"
#include "machines/library/SSHConfig.h"
#include "machines/library/VMError.h"
#include "machines/library/VMFiles.h"
#include "machines/library/VMLibrary.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

constexpr qsizetype readChunk = 65536;

// A loopback port free right now, for the guest's SSH forward. QEMU binds it a moment later.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

std::pair<int, int> socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
    return {fds[0], fds[1]};
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

QList<DHCPLease> bridgeLeases(const VMNetwork& network) {
    const QString path = network.leaseFile.isEmpty() ? QStringLiteral("/var/lib/libvirt/dnsmasq/") +
                                                           network.bridge + QStringLiteral(".status")
                                                     : network.leaseFile;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    // libvirt's status file is a JSON array; dnsmasq's own lease file is lines of fields.
    if (bytes.trimmed().startsWith('[')) return LibvirtStatusFile::parse(bytes);
    return LeaseFile::parseDnsmasq(QString::fromUtf8(bytes));
}

} // namespace

QemuBackend::QemuBackend(VMConfig config, QemuOptions options, const QemuHost& host)
    : m_config(std::move(config)), m_options(std::move(options)), m_host(host) {
    m_connectRetry.setInterval(20);
    connect(&m_connectRetry, &QTimer::timeout, this, &QemuBackend::connectMonitor);
    m_startLimit.setSingleShot(true);
    connect(&m_startLimit, &QTimer::timeout, this, [this] {
        const QString message = QStringLiteral("QEMU did not come up within ") +
                                QString::number(m_options.startLimitSeconds) + QStringLiteral(" seconds");
        // An emulated restart of a machine already shown running has no start left to fail.
        if (m_startReported)
            endWithError(message);
        else
            failStart(message);
    });
    m_killLater.setSingleShot(true);
    connect(&m_killLater, &QTimer::timeout, this, [this] {
        if (m_process) m_process->signal(SIGKILL);
    });
    m_addressPoll.setInterval(1000);
    connect(&m_addressPoll, &QTimer::timeout, this, &QemuBackend::pollAddress);
    m_hostKeyWait.setSingleShot(true);
    connect(&m_hostKeyWait, &QTimer::timeout, this, [this] {
        // This guest printed no keys in time: noted, so that its later boots do not wait, and ssh
        // trusts its key on first use as before.
        try {
            HostKeys::record(machineFolder(), {});
        } catch (const VMError&) {
        }
        publishAddress();
    });
}

QemuBackend::~QemuBackend() {
    // The process object kills and reaps a QEMU that still runs.
    m_process.reset();
    closeSockets();
    if (!m_launch.qmpSocket.isEmpty()) QFile::remove(m_launch.qmpSocket);
}

BackendFactory QemuBackend::factory() {
    return [](const VMConfig& config) -> std::unique_ptr<VMBackend> {
        QemuOptions options;
        options.network = VMNetwork::fromSettings();
        return std::make_unique<QemuBackend>(config, options);
    };
}

BackendFactory QemuBackend::factory(QemuOptions options) {
    return [options](const VMConfig& config) -> std::unique_ptr<VMBackend> {
        return std::make_unique<QemuBackend>(config, options);
    };
}

void QemuBackend::configure() {
    QString error;
    const auto runFolder = m_options.runFolder.isEmpty()
                               ? RunFiles::ensureFolder(&error)
                               : RunFiles::ensureFolder(m_options.runFolder, &error);
    if (!runFolder) throw VMError(error);
    const QString vms = m_options.vmsFolder.isEmpty() ? VMLibrary::directory() : m_options.vmsFolder;
    m_machine = QemuMachine::make(m_config, QDir(vms).filePath(m_config.id), m_host);

    m_launch.network = m_options.network;
    m_launch.discardChanges = discardsChanges();
    m_launch.qmpSocket = RunFiles::path(m_config.id, RunFiles::qmpSuffix, vms, *runFolder);
    if (!RunFiles::fitsSocketAddress(m_launch.qmpSocket))
        throw VMError(m_launch.qmpSocket + QStringLiteral(": the path is too long for a socket"));
    if (m_launch.network.mode != VMNetwork::Mode::bridge) {
        m_launch.sshPort = freeLoopbackPort();
        if (m_launch.sshPort == 0) throw VMError(QStringLiteral("No free loopback port for SSH"));
        // A forward whose local port another program holds would keep QEMU from starting at all: it
        // is left out of this run, and the user told so.
        m_launch.forwards.clear();
        m_skippedForwards.clear();
        for (const PortForward& forward : m_config.forwards) {
            if (HostForward::portIsFree(forward.hostPort))
                m_launch.forwards.append(forward);
            else
                m_skippedForwards.append(forward);
        }
    }
    m_program = m_options.emulator.isEmpty() ? m_host.emulator : m_options.emulator;
    m_kvm = QemuAccelerator::shared().usesKvm(m_host, m_options.accelerator);
    buildArguments();
    m_log.setFileName(RunFiles::path(m_config.id, RunFiles::logSuffix, vms, *runFolder));
}

void QemuBackend::buildArguments() {
    QemuHost host = m_host;
    host.kvm = m_kvm;
    m_arguments = qemuArguments(m_machine, host, m_launch);
}

QString QemuBackend::acceleratorName() const {
    return QemuHost::backendName(m_kvm);
}

void QemuBackend::start() {
    for (const PortForward& forward : m_skippedForwards)
        emit notice(QStringLiteral("Port forward %1 left out: port %2 is in use on this computer")
                        .arg(forward.text())
                        .arg(forward.hostPort));
    launch();
}

void QemuBackend::addForward(const PortForward& forward, ForwardDone done) {
    if (m_launch.network.mode == VMNetwork::Mode::bridge) {
        done(QStringLiteral("This machine has its own address on the bridge; its ports need no forward"));
        return;
    }
    if (m_launch.forwards.contains(forward) || forward.hostPort == m_launch.sshPort) {
        done(QStringLiteral("Port %1 is already forwarded").arg(forward.hostPort));
        return;
    }
    QString busy;
    if (!HostForward::portIsFree(forward.hostPort, &busy)) {
        done(busy);
        return;
    }
    forwardCommand(true, forward, std::move(done),
                   [this, forward] { m_launch.forwards.append(forward); });
}

void QemuBackend::removeForward(const PortForward& forward, ForwardDone done) {
    if (m_launch.network.mode == VMNetwork::Mode::bridge || !m_launch.forwards.contains(forward)) {
        // Left out of this run (or never applied): there is nothing to close.
        done({});
        return;
    }
    forwardCommand(false, forward, std::move(done),
                   [this, forward] { m_launch.forwards.removeAll(forward); });
}

void QemuBackend::forwardCommand(bool add, const PortForward& forward, ForwardDone done,
                                 std::function<void()> applied) {
    if (!m_qmp || !m_qmp->isReady() || !m_launchRunning || m_ended) {
        done(QStringLiteral("The machine is not running"));
        return;
    }
    // The monitor object belongs to this back end: a run that ends drops its pending answers, so
    // `done` is called for it here instead.
    auto pending = std::make_shared<ForwardDone>(std::move(done));
    connect(m_qmp, &QmpClient::disconnected, this, [pending] {
        if (*pending) std::exchange(*pending, {})(QStringLiteral("The machine stopped"));
    });
    const QString command = add ? HostForward::addCommand(forward) : HostForward::removeCommand(forward);
    const auto kind = add ? HostForward::Command::add : HostForward::Command::remove;
    m_qmp->execute(QStringLiteral("human-monitor-command"),
                   {{QStringLiteral("command-line"), command}},
                   [pending, applied = std::move(applied), forward, kind](const QJsonObject& answer) {
                       if (!*pending) return;
                       const ForwardDone finish = std::exchange(*pending, {});
                       if (const auto failure = HostForward::failure(answer, kind)) {
                           finish(QStringLiteral("QEMU could not change the forward of port %1: %2")
                                      .arg(forward.hostPort)
                                      .arg(*failure));
                           return;
                       }
                       applied();
                       finish({});
                   });
}

void QemuBackend::launch() {
    m_launchRunning = false;
    m_paused = false;
    m_ioError.clear();
    const auto [console, consoleChild] = socketPair();
    const auto [serial, serialChild] = socketPair();
    m_console = console;
    m_serial = serial;
    if (console < 0 || serial < 0) {
        for (const int fd : {consoleChild, serialChild})
            if (fd >= 0) ::close(fd);
        QTimer::singleShot(0, this,
                           [this] { failStart(QStringLiteral("Cannot make the console's sockets")); });
        return;
    }
    QFile::remove(m_launch.qmpSocket);
    m_process = std::make_unique<QemuProcess>();
    connect(m_process.get(), &QemuProcess::finished, this, &QemuBackend::processFinished);
    connect(m_process.get(), &QemuProcess::errorOutput, this, [this] {
        // QEMU says so on standard error when KVM stops the guest, whatever the monitor reports.
        if (m_kvm && !m_fallingBack && m_process->errorTail().contains("KVM internal error"))
            kvmCannotRunGuest();
    });
    QString error;
    const bool launched = m_process->start(m_program, m_arguments, {consoleChild, serialChild}, &error);
    ::close(consoleChild);
    ::close(serialChild);
    if (!launched) {
        m_process.reset();
        QTimer::singleShot(0, this, [this, error] { failStart(error); });
        return;
    }

    setNonBlocking(m_console);
    setNonBlocking(m_serial);
    // Left unread only while held: what the guest writes then waits in QEMU and the guest.
    m_consoleEnded = false;
    m_consoleRead = std::make_unique<QSocketNotifier>(m_console, QSocketNotifier::Read);
    m_consoleRead->setEnabled(!m_consoleHeld);
    connect(m_consoleRead.get(), &QSocketNotifier::activated, this, &QemuBackend::readConsole);
    m_consoleWrite = std::make_unique<QSocketNotifier>(m_console, QSocketNotifier::Write);
    m_consoleWrite->setEnabled(false);
    connect(m_consoleWrite.get(), &QSocketNotifier::activated, this, &QemuBackend::flushConsole);
    m_serialRead = std::make_unique<QSocketNotifier>(m_serial, QSocketNotifier::Read);
    connect(m_serialRead.get(), &QSocketNotifier::activated, this, &QemuBackend::readSerial);
    m_logged = 0;
    if (m_log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        m_log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    m_startLimit.start(std::chrono::milliseconds(qint64(m_options.startLimitSeconds * 1000)));
    m_connectRetry.start();
}

void QemuBackend::connectMonitor() {
    if (m_qmp || !m_process || !m_process->isRunning()) return;
    if (!QFileInfo::exists(m_launch.qmpSocket)) return;
    m_connectRetry.stop();
    m_qmp = new QmpClient(this);
    connect(m_qmp, &QmpClient::failedToConnect, this, [this] {
        // Listed but not yet listening: try again shortly.
        dropMonitor();
        m_connectRetry.start();
    });
    connect(m_qmp, &QmpClient::ready, this, &QemuBackend::monitorReady);
    connect(m_qmp, &QmpClient::event, this, &QemuBackend::monitorEvent);
    m_qmp->connectTo(m_launch.qmpSocket);
}

void QemuBackend::dropMonitor() {
    if (!m_qmp) return;
    m_qmp->disconnect(this);
    m_qmp->deleteLater();
    m_qmp = nullptr;
}

void QemuBackend::monitorEvent(const QString& name, const QJsonObject& data) {
    if (name == QLatin1String("SHUTDOWN")) {
        // A guest reboot ("guest-reset") resets in place; only a power-off ends the run.
        if (data.value("guest").toBool() && data.value("reason").toString() != QLatin1String("guest-reset")) {
            m_guestShutdown = true;
            emit guestShutdownSeen();
        }
    } else if (name == QLatin1String("BLOCK_IO_ERROR")) {
        // Comes before the STOP it causes; the STOP's status tells whether the guest was paused.
        m_ioError = data.value("nospace").toBool()
                        ? QStringLiteral("disk full")
                        : data.value("reason").toString(QStringLiteral("disk error"));
    } else if (name == QLatin1String("STOP")) {
        // Why it stopped is only in the status: an I/O error, KVM failing, or a stop of our own.
        if (m_qmp && m_qmp->isReady())
            m_qmp->execute(QStringLiteral("query-status"), {}, [this](const QJsonObject& answer) {
                statusChanged(answer.value("return").toObject().value("status").toString());
            });
    } else if (name == QLatin1String("RESUME")) {
        if (m_paused) {
            m_paused = false;
            emit resumed();
        }
    }
}

void QemuBackend::statusChanged(const QString& status) {
    if (m_ended || m_fallingBack || m_forced) return;
    if (status == QLatin1String("internal-error")) {
        if (kvmStartFailed()) {
            kvmCannotRunGuest();
            return;
        }
        // Nothing in the guest can continue from here; QEMU's words are read once it has ended.
        m_internalError = true;
        endWithError(QStringLiteral("QEMU stopped the guest after an internal error"));
    } else if (status == QLatin1String("io-error")) {
        m_paused = true;
        emit paused(m_ioError.isEmpty() ? QStringLiteral("disk error") : m_ioError);
    }
}

bool QemuBackend::kvmStartFailed() const {
    return m_kvm && QemuAccelerator::mayFallBack(m_options.accelerator);
}

void QemuBackend::kvmCannotRunGuest() {
    if (m_fallingBack || m_ended || m_forced || !kvmStartFailed()) return;
    m_fallingBack = true;
    QemuAccelerator::shared().kvmCannotRunGuests();
    emit notice(QStringLiteral("KVM could not run ") + m_config.name +
                QStringLiteral(" on this computer; starting it emulated"));
    m_startLimit.stop();
    m_connectRetry.stop();
    m_addressPoll.stop();
    // The guest is dead in QEMU's hands: nothing orderly is left to wait for.
    if (m_process && m_process->isRunning()) m_process->signal(SIGKILL);
}

void QemuBackend::endWithError(const QString& message) {
    m_errorEnd = message;
    m_forced = true;
    if (m_process && m_process->isRunning()) m_process->signal(SIGKILL);
}

void QemuBackend::monitorReady() {
    checkRunning();
}

void QemuBackend::checkRunning() {
    if (!m_qmp || m_launchRunning || m_fallingBack) return;
    m_qmp->execute(QStringLiteral("query-status"), {}, [this](const QJsonObject& answer) {
        if (m_launchRunning || m_fallingBack || m_ended) return;
        const QString status = answer.value("return").toObject().value("status").toString();
        if (status == QLatin1String("running")) {
            m_launchRunning = true;
            m_startLimit.stop();
            if (!m_startReported) {
                m_startReported = true;
                if (!m_forced) emit started(true, {});
            }
            m_addressPoll.start();
            pollAddress();
        } else if (status == QLatin1String("internal-error")) {
            statusChanged(status);
        } else {
            QTimer::singleShot(50, this, &QemuBackend::checkRunning);
        }
    });
}

void QemuBackend::failStart(const QString& message) {
    if (m_startReported || m_fallingBack) return;
    m_startLimit.stop();
    m_connectRetry.stop();
    if (m_process && m_process->isRunning()) {
        // Reported once the process is gone, so a retry never meets this run's disk lock. A stop
        // asked for meanwhile wins: the user wanted the machine off, and off it is.
        if (!m_forced) m_startFailure = message;
        m_forced = true;
        m_process->signal(SIGKILL);
        return;
    }
    m_startReported = true;
    m_ended = true;
    closeSockets();
    emit started(false, message);
}

QString QemuBackend::failureText(int code, bool signalled) const {
    const QList<QByteArray> lines =
        m_process ? m_process->errorTail().trimmed().split('\n') : QList<QByteArray>{};
    // QEMU's last words name the fault ("qemu-system-x86_64: -drive …: Could not open …").
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->trimmed().isEmpty()) return QString::fromLocal8Bit(it->trimmed());
    return signalled ? QStringLiteral("QEMU was killed by signal ") + QString::number(code)
                     : QStringLiteral("QEMU exited with status ") + QString::number(code);
}

std::optional<QString> QemuBackend::internalErrorText() const {
    // After "KVM internal error. Suberror: 1" QEMU dumps the registers: the line naming the error
    // is the one to show, not the last.
    const QList<QByteArray> lines = m_process ? m_process->errorTail().split('\n') : QList<QByteArray>{};
    for (const QByteArray& line : lines)
        if (line.toLower().contains("internal error")) return QString::fromLocal8Bit(line.trimmed());
    const QString last = failureText(0, false);
    if (last.startsWith(QLatin1String("QEMU exited"))) return std::nullopt;
    return last;
}

void QemuBackend::processFinished(int code, bool signalled) {
    m_killLater.stop();
    m_startLimit.stop();
    m_connectRetry.stop();
    m_addressPoll.stop();
    m_hostKeyWait.stop();
    m_pendingHost.clear();
    readConsole();
    readSerial();
    closeSockets();
    dropMonitor();
    QFile::remove(m_launch.qmpSocket);
    if (m_ended) return;
    if (!m_forced && !m_launchRunning && !m_fallingBack && kvmStartFailed() &&
        m_process->errorTail().toLower().contains("kvm")) {
        // QEMU could not set KVM up at all ("Could not access KVM kernel module", "failed to
        // initialize kvm"): the same fallback as a guest KVM cannot run.
        kvmCannotRunGuest();
    }
    if (m_fallingBack && !m_forced) {
        m_fallingBack = false;
        m_kvm = false;
        if (!m_address.isEmpty()) {
            m_address.clear();
            emit addressChanged();
        }
        // A new port: the old one may still be held for a moment by the QEMU just reaped.
        if (m_launch.network.mode != VMNetwork::Mode::bridge) {
            if (const quint16 port = freeLoopbackPort()) m_launch.sshPort = port;
        }
        buildArguments();
        // This runs inside the old process object's own signal.
        m_process.release()->deleteLater();
        launch();
        return;
    }
    m_ended = true;
    const bool wasUp = m_startReported;
    m_startReported = true;
    if (!m_address.isEmpty()) {
        m_address.clear();
        emit addressChanged();
    }
    if (!m_startFailure.isEmpty()) {
        emit started(false, m_startFailure);
    } else if (!m_errorEnd.isEmpty()) {
        const QString message = m_internalError ? internalErrorText().value_or(m_errorEnd) : m_errorEnd;
        if (wasUp)
            emit stoppedWithError(message);
        else
            emit started(false, message);
    } else if (m_forced) {
        emit stopFinished();
    } else if (!wasUp) {
        emit started(false, failureText(code, signalled));
    } else if (m_guestShutdown || (!signalled && code == 0)) {
        emit guestStopped();
    } else {
        emit stoppedWithError(failureText(code, signalled));
    }
}

bool QemuBackend::resume() {
    if (!m_paused || !m_qmp || !m_qmp->isReady() || m_ended) return false;
    // The guest runs on with the request that failed tried again; if the disk is still full QEMU
    // pauses it once more.
    m_qmp->execute(QStringLiteral("cont"));
    return true;
}

bool QemuBackend::canRequestStop() const {
    return m_qmp && m_qmp->isReady() && m_process && m_process->isRunning();
}

bool QemuBackend::requestStop() {
    if (!canRequestStop()) return false;
    m_qmp->execute(QStringLiteral("system_powerdown"));
    return true;
}

bool QemuBackend::canStop() const {
    return m_process && m_process->isRunning() && !m_ended;
}

void QemuBackend::stop() {
    if (!canStop()) {
        QTimer::singleShot(0, this, [this] {
            if (!m_ended) return;
            emit stopFinished();
        });
        return;
    }
    m_forced = true;
    if (m_qmp && m_qmp->isReady())
        m_qmp->execute(QStringLiteral("quit"));
    else
        m_process->signal(SIGTERM); // QEMU's own orderly exit, also before its monitor answers
    m_killLater.start(std::chrono::milliseconds(qint64(m_options.quitLimitSeconds * 1000)));
}

bool QemuBackend::hasConsoleInput() const {
    return m_console >= 0 && m_process && m_process->isRunning();
}

void QemuBackend::writeConsole(const QByteArray& bytes) {
    if (!hasConsoleInput()) return;
    // A guest that stops reading its console must not make the program hold unbounded input.
    if (m_toGuest.size() + bytes.size() > inputLimit) return;
    m_toGuest += bytes;
    flushConsole();
}

void QemuBackend::flushConsole() {
    while (!m_toGuest.isEmpty() && m_console >= 0) {
        const ssize_t sent = ::send(m_console, m_toGuest.constData(), size_t(m_toGuest.size()), MSG_NOSIGNAL);
        if (sent > 0) {
            m_toGuest.remove(0, sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        m_toGuest.clear(); // the other end is gone
    }
    if (m_consoleWrite) m_consoleWrite->setEnabled(!m_toGuest.isEmpty());
}

void QemuBackend::readConsole() {
    if (m_console < 0) return;
    // The notifier is level-triggered: what is left past the budget wakes it again next round.
    for (qsizetype budget = readBudget; budget > 0;) {
        QByteArray chunk(readChunk, Qt::Uninitialized);
        const ssize_t got = ::recv(m_console, chunk.data(), size_t(chunk.size()), 0);
        if (got > 0) {
            budget -= got;
            chunk.truncate(got);
            readHostKeys(m_consoleKeys, chunk);
            emit consoleOutput(chunk);
            if (m_console < 0) return; // a listener ended the run
            if (m_consoleHeld) return; // a listener cannot take more for now
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) {
            m_consoleEnded = true;
            if (m_consoleRead) m_consoleRead->setEnabled(false);
        }
        return;
    }
}

void QemuBackend::holdConsoleOutput(bool hold) {
    m_consoleHeld = hold;
    if (m_consoleRead) m_consoleRead->setEnabled(!hold && !m_consoleEnded);
}

void QemuBackend::readSerial() {
    if (m_serial < 0) return;
    char buffer[readChunk];
    for (qsizetype budget = readBudget; budget > 0;) {
        const ssize_t got = ::recv(m_serial, buffer, sizeof buffer, 0);
        if (got > 0) {
            budget -= got;
            // cloud-init writes the keys to /dev/console, which is the boot log's line or hvc0
            // depending on when the guest's console driver came up.
            readHostKeys(m_serialKeys, QByteArrayView(buffer, got));
            emit bootLogOutput(QByteArray(buffer, got));
            // The boot log keeps its first megabyte; the rest is read and dropped so QEMU never waits.
            const qint64 room = RunFiles::logLimitBytes - m_logged;
            if (room > 0 && m_log.isOpen()) {
                m_log.write(buffer, std::min<qint64>(room, got));
                m_log.flush();
            }
            m_logged += got;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && m_serialRead) m_serialRead->setEnabled(false);
        return;
    }
}

void QemuBackend::closeSockets() {
    m_consoleRead.reset();
    m_consoleWrite.reset();
    m_serialRead.reset();
    if (m_console >= 0) ::close(m_console);
    if (m_serial >= 0) ::close(m_serial);
    m_console = m_serial = -1;
    m_toGuest.clear();
    m_log.close();
}

QString QemuBackend::address() const {
    return m_address;
}

quint16 QemuBackend::sshPort() const {
    return m_launch.sshPort;
}

void QemuBackend::pollAddress() {
    if (m_launch.network.mode == VMNetwork::Mode::bridge)
        pollLeases();
    else
        probeAddress();
}

void QemuBackend::probeAddress() {
    // QEMU accepts on the forwarded port before the guest listens; only the server's banner shows
    // that SSH is there.
    if (!m_address.isEmpty() || m_probe) return;
    auto* probe = new QTcpSocket(this);
    m_probe = probe;
    auto* limit = new QTimer(probe);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, probe, [probe] {
        probe->abort();
        probe->deleteLater();
    });
    connect(probe, &QTcpSocket::readyRead, this, [this, probe] {
        const QByteArray seen = probe->peek(4);
        if (seen.size() < 4) return;
        if (seen == "SSH-" && m_address.isEmpty() && m_pendingHost.isEmpty() && !m_ended) {
            m_addressPoll.stop();
            offerAddress(QStringLiteral("127.0.0.1"), m_launch.sshPort);
        }
        probe->abort();
        probe->deleteLater();
    });
    connect(probe, &QTcpSocket::disconnected, probe, &QObject::deleteLater);
    connect(probe, &QTcpSocket::errorOccurred, probe, &QObject::deleteLater);
    limit->start(3000);
    probe->connectToHost(QHostAddress::LocalHost, m_launch.sshPort);
}

void QemuBackend::pollLeases() {
    const QString found =
        VMLibrary::matchLease(bridgeLeases(m_launch.network), m_config.macAddress, m_config.id)
            .value_or(QString());
    if (found == (m_pendingHost.isEmpty() ? m_address : m_pendingHost)) return;
    if (found.isEmpty()) {
        m_hostKeyWait.stop();
        m_pendingHost.clear();
        m_address.clear();
        emit addressChanged();
        return;
    }
    offerAddress(found, 22);
}

void QemuBackend::offerAddress(const QString& host, quint16 port) {
    m_pendingHost = host;
    m_pendingPort = port;
    if (HostKeys::recorded(machineFolder()) || m_options.hostKeyWaitSeconds <= 0) {
        publishAddress();
        return;
    }
    if (!m_hostKeyWait.isActive()) m_hostKeyWait.start(int(m_options.hostKeyWaitSeconds * 1000));
}

void QemuBackend::publishAddress() {
    m_hostKeyWait.stop();
    if (m_pendingHost.isEmpty() || m_ended) return;
    const QString host = m_pendingHost;
    const quint16 port = m_pendingPort;
    m_pendingHost.clear();
    m_address = port == 22 && m_launch.network.mode == VMNetwork::Mode::bridge
                    ? host
                    : host + QLatin1Char(':') + QString::number(port);
    writeSSHEntry(host, port);
    emit addressChanged();
}

void QemuBackend::readHostKeys(HostKeyReader& reader, QByteArrayView bytes) {
    if (!reader.feed(bytes)) return;
    try {
        HostKeys::pin(QDir(vmsFolder()).filePath(QLatin1String(VMFiles::knownHosts)),
                      SSHConfig::hostAlias(m_config.id), reader.keys());
        HostKeys::record(machineFolder(), reader.keys());
    } catch (const VMError&) {
        // Not pinned: ssh trusts the first key it meets, as for a guest that prints none.
        return;
    }
    if (!m_pendingHost.isEmpty())
        publishAddress();
    else if (!m_address.isEmpty())
        writeSSHEntry(m_address.section(QLatin1Char(':'), 0, 0),
                      m_launch.network.mode == VMNetwork::Mode::bridge ? 22 : m_launch.sshPort);
}

QString QemuBackend::vmsFolder() const {
    return m_options.vmsFolder.isEmpty() ? VMLibrary::directory() : m_options.vmsFolder;
}

QString QemuBackend::machineFolder() const {
    return QDir(vmsFolder()).filePath(m_config.id);
}

void QemuBackend::writeSSHEntry(const QString& host, quint16 port) {
    try {
        // No identity: the seed authorises every public key of the user's, so ssh offers them all.
        SSHConfig::Endpoint endpoint;
        endpoint.hostName = host;
        endpoint.port = port;
        endpoint.knownHosts = QDir(vmsFolder()).filePath(QLatin1String(VMFiles::knownHosts));
        endpoint.pinned = HostKeys::pinned(machineFolder());
        SSHConfig::write(machineFolder(), m_config, endpoint);
    } catch (const VMError&) {
        // The entry is a convenience for other programs; the machine runs without it.
    }
}

} // namespace tovra::machines
