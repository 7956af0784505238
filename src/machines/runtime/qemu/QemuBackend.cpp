// A QEMU run's life: the command line, the process it owns, its start, stop and end.
#include "QemuBackend.h"

#include "HostForward.h"
#include "QemuRunRecord.h"
#include "machines/library/base/VMError.h"
#include "machines/library/records/RunFiles.h"
#include "machines/library/records/VMFiles.h"
#include "machines/library/records/VMLibraryRecords.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <algorithm>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

// A loopback port free right now, for the guest's SSH forward. QEMU binds it a moment later.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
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
    // Commands still waiting are answered while this object is whole.
    dropMonitor();
    // The process object kills and reaps a QEMU that still runs (a quit). A run that ended removed
    // its files then; they may be a newer run's of the same machine by now.
    const bool running = m_process && m_process->isRunning();
    m_process.reset();
    closeSockets();
    if (running) removeRunFiles();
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
    placeRunFiles(*runFolder, vms);
    for (const QString& socket : {m_launch.qmpSocket, m_launch.consoleSocket, m_launch.serialSocket})
        if (!RunFiles::fitsSocketAddress(socket))
            throw VMError(socket + QStringLiteral(": the path is too long for a socket"));
    if (m_launch.network.mode != VMNetwork::Mode::bridge) {
        // The port of the last run when nothing holds it now (nor a forward of this machine's own):
        // the address a user saw, typed or keeps in a terminal's history stays the machine's.
        const quint16 last = m_config.sshPort;
        const bool lastIsFree = last != 0 &&
                                std::none_of(m_config.forwards.begin(), m_config.forwards.end(),
                                             [last](const PortForward& forward) { return forward.hostPort == last; }) &&
                                HostForward::portIsFree(last);
        m_launch.sshPort = lastIsFree ? last : freeLoopbackPort();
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
}

void QemuBackend::placeRunFiles(const QString& runFolder, const QString& vms) {
    const auto file = [&](const char* suffix) { return RunFiles::path(m_config.id, suffix, vms, runFolder); };
    m_launch.qmpSocket = file(RunFiles::qmpSuffix);
    m_launch.consoleSocket = file(RunFiles::qemuConsoleSuffix);
    m_launch.serialSocket = file(RunFiles::qemuSerialSuffix);
    m_launch.consoleLog = file(RunFiles::consoleLogSuffix);
    m_runRecord = file(RunFiles::runRecordSuffix);
    m_log.setFileName(file(RunFiles::logSuffix));
}

void QemuBackend::removeRunFiles() {
    for (const QString& path : {m_launch.qmpSocket, m_launch.consoleSocket, m_launch.serialSocket,
                                m_launch.consoleLog, m_runRecord})
        if (!path.isEmpty()) QFile::remove(path);
}

void QemuBackend::buildArguments() {
    QemuHost host = m_host;
    host.kvm = m_kvm;
    m_arguments = qemuArguments(m_machine, host, m_launch);
}

void QemuBackend::start() {
    for (const PortForward& forward : m_skippedForwards)
        emit notice(QStringLiteral("Port forward %1 left out: port %2 is in use on this computer")
                        .arg(forward.text())
                        .arg(forward.hostPort));
    launch();
}

void QemuBackend::launch() {
    m_launchRunning = false;
    m_paused = false;
    m_ioError.clear();
    // An earlier run's files: QEMU makes its sockets afresh, and the console log starts empty.
    removeRunFiles();
    m_process = std::make_unique<QemuProcess>();
    connect(m_process.get(), &QemuProcess::finished, this, &QemuBackend::processFinished);
    connect(m_process.get(), &QemuProcess::errorOutput, this, [this] {
        // QEMU says so on standard error when KVM stops the guest, whatever the monitor reports.
        if (m_kvm && !m_fallingBack && m_process->errorTail().contains("KVM internal error"))
            kvmCannotRunGuest();
    });
    QString error;
    if (!m_process->start(m_program, m_arguments, {}, &error)) {
        m_process.reset();
        QTimer::singleShot(0, this, [this, error] { failStart(error); });
        return;
    }
    // Found by the next owner should this one end without stopping the machine.
    QemuRunRecord{m_process->pid(), std::nullopt}.write(m_runRecord);

    m_startLimit.start(std::chrono::milliseconds(qint64(m_options.startLimitSeconds * 1000)));
    m_connectRetry.start();
}

void QemuBackend::endWithError(const QString& message) {
    m_errorEnd = message;
    m_forced = true;
    if (m_process && m_process->isRunning()) m_process->signal(SIGKILL);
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

void QemuBackend::processFinished(int code, bool signalled) {
    m_killLater.stop();
    m_startLimit.stop();
    m_connectRetry.stop();
    m_addressPoll.stop();
    m_hostKeyWait.stop();
    m_pendingHost.clear();
    readConsole();
    passHeldConsole(); // the guest's last words, held or not
    readSerial();
    closeSockets();
    dropMonitor();
    removeRunFiles();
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
    // An adopted QEMU is not this program's child: how it ended is not known here, and a run that
    // was not ended by us or by an error is taken as the guest's own end.
    const bool unknownEnd = m_process->isAdopted() && m_errorEnd.isEmpty() && !m_forced;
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
    } else if (m_guestShutdown || unknownEnd || (!signalled && code == 0)) {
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

} // namespace tovra::machines
