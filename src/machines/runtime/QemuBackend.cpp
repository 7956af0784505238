#include "QemuBackend.h"

#include "RunFiles.h"
#include "machines/library/LeaseFile.h"
#include "machines/library/LibvirtStatusFile.h"
#include "machines/library/VMError.h"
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

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

QList<DHCPLease> bridgeLeases(const VMNetwork& network) {
    const QString path = network.leaseFile.isEmpty()
                             ? QStringLiteral("/var/lib/libvirt/dnsmasq/") + network.bridge + QStringLiteral(".status")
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
        failStart(QStringLiteral("QEMU did not come up within ") + QString::number(m_options.startLimitSeconds) +
                  QStringLiteral(" seconds"));
    });
    m_killLater.setSingleShot(true);
    connect(&m_killLater, &QTimer::timeout, this, [this] {
        if (m_process) m_process->signal(SIGKILL);
    });
    m_addressPoll.setInterval(1000);
    connect(&m_addressPoll, &QTimer::timeout, this, &QemuBackend::pollAddress);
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
    const auto runFolder = m_options.runFolder.isEmpty() ? RunFiles::ensureFolder(&error)
                                                         : RunFiles::ensureFolder(m_options.runFolder, &error);
    if (!runFolder) throw VMError(error);
    const QString vms = m_options.vmsFolder.isEmpty() ? VMLibrary::directory() : m_options.vmsFolder;
    m_machine = QemuMachine::make(m_config, QDir(vms).filePath(m_config.id), m_host);

    m_launch.network = m_options.network;
    m_launch.qmpSocket = *runFolder + QLatin1Char('/') + m_config.id + QLatin1String(RunFiles::qmpSuffix);
    if (!RunFiles::fitsSocketAddress(m_launch.qmpSocket))
        throw VMError(m_launch.qmpSocket + QStringLiteral(": the path is too long for a socket"));
    if (m_launch.network.mode != VMNetwork::Mode::bridge) {
        m_launch.sshPort = freeLoopbackPort();
        if (m_launch.sshPort == 0) throw VMError(QStringLiteral("No free loopback port for SSH"));
    }
    m_program = m_options.emulator.isEmpty() ? m_host.emulator : m_options.emulator;
    m_arguments = qemuArguments(m_machine, m_host, m_launch);
    m_log.setFileName(*runFolder + QLatin1Char('/') + m_config.id + QLatin1String(RunFiles::logSuffix));
}

void QemuBackend::start() {
    const auto [console, consoleChild] = socketPair();
    const auto [serial, serialChild] = socketPair();
    m_console = console;
    m_serial = serial;
    if (console < 0 || serial < 0) {
        for (const int fd : {consoleChild, serialChild})
            if (fd >= 0) ::close(fd);
        QTimer::singleShot(0, this, [this] { failStart(QStringLiteral("Cannot make the console's sockets")); });
        return;
    }
    QFile::remove(m_launch.qmpSocket);
    m_process = std::make_unique<QemuProcess>();
    connect(m_process.get(), &QemuProcess::finished, this, &QemuBackend::processFinished);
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
    // Nobody else reads the console: what is not read here is lost, so it is always read.
    m_consoleRead = std::make_unique<QSocketNotifier>(m_console, QSocketNotifier::Read);
    connect(m_consoleRead.get(), &QSocketNotifier::activated, this, &QemuBackend::readConsole);
    m_consoleWrite = std::make_unique<QSocketNotifier>(m_console, QSocketNotifier::Write);
    m_consoleWrite->setEnabled(false);
    connect(m_consoleWrite.get(), &QSocketNotifier::activated, this, &QemuBackend::flushConsole);
    m_serialRead = std::make_unique<QSocketNotifier>(m_serial, QSocketNotifier::Read);
    connect(m_serialRead.get(), &QSocketNotifier::activated, this, &QemuBackend::readSerial);
    m_logged = 0;
    if (m_log.open(QIODevice::WriteOnly | QIODevice::Truncate)) m_log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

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
        m_qmp->deleteLater();
        m_qmp = nullptr;
        m_connectRetry.start();
    });
    connect(m_qmp, &QmpClient::ready, this, &QemuBackend::monitorReady);
    connect(m_qmp, &QmpClient::event, this, [this](const QString& name, const QJsonObject& data) {
        // A guest reboot ("guest-reset") resets in place; only a power-off ends the run.
        if (name == QLatin1String("SHUTDOWN") && data.value("guest").toBool() &&
            data.value("reason").toString() != QLatin1String("guest-reset")) {
            m_guestShutdown = true;
            emit guestShutdownSeen();
        }
    });
    m_qmp->connectTo(m_launch.qmpSocket);
}

void QemuBackend::monitorReady() { checkRunning(); }

void QemuBackend::checkRunning() {
    if (!m_qmp || m_startReported) return;
    m_qmp->execute(QStringLiteral("query-status"), {}, [this](const QJsonObject& answer) {
        if (m_startReported) return;
        if (answer.value("return").toObject().value("status").toString() == QLatin1String("running")) {
            m_startReported = true;
            m_startLimit.stop();
            if (!m_forced) emit started(true, {});
            m_addressPoll.start();
            pollAddress();
        } else {
            QTimer::singleShot(50, this, &QemuBackend::checkRunning);
        }
    });
}

void QemuBackend::failStart(const QString& message) {
    if (m_startReported) return;
    m_startLimit.stop();
    m_connectRetry.stop();
    if (m_process && m_process->isRunning()) {
        // Reported once the process is gone, so a retry never meets this run's disk lock.
        m_startFailure = message;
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
    const QList<QByteArray> lines = m_process ? m_process->errorTail().trimmed().split('\n') : QList<QByteArray>{};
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
    readConsole();
    readSerial();
    closeSockets();
    QFile::remove(m_launch.qmpSocket);
    if (m_ended) return;
    m_ended = true;
    const bool wasUp = m_startReported;
    m_startReported = true;
    if (!m_address.isEmpty()) {
        m_address.clear();
        emit addressChanged();
    }
    if (!m_startFailure.isEmpty()) {
        emit started(false, m_startFailure);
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

bool QemuBackend::canRequestStop() const {
    return m_qmp && m_qmp->isReady() && m_process && m_process->isRunning();
}

bool QemuBackend::requestStop() {
    if (!canRequestStop()) return false;
    m_qmp->execute(QStringLiteral("system_powerdown"));
    return true;
}

bool QemuBackend::canStop() const { return m_process && m_process->isRunning() && !m_ended; }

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

bool QemuBackend::hasConsoleInput() const { return m_console >= 0 && m_process && m_process->isRunning(); }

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
    for (;;) {
        QByteArray chunk(readChunk, Qt::Uninitialized);
        const ssize_t got = ::recv(m_console, chunk.data(), size_t(chunk.size()), 0);
        if (got > 0) {
            chunk.truncate(got);
            emit consoleOutput(chunk);
            if (m_console < 0) return; // a listener ended the run
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && m_consoleRead) m_consoleRead->setEnabled(false);
        return;
    }
}

void QemuBackend::readSerial() {
    if (m_serial < 0) return;
    char buffer[readChunk];
    for (;;) {
        const ssize_t got = ::recv(m_serial, buffer, sizeof buffer, 0);
        if (got > 0) {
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

QString QemuBackend::address() const { return m_address; }

quint16 QemuBackend::sshPort() const { return m_launch.sshPort; }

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
        if (seen == "SSH-" && m_address.isEmpty() && !m_ended) {
            m_address = QStringLiteral("127.0.0.1:") + QString::number(m_launch.sshPort);
            m_addressPoll.stop();
            emit addressChanged();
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
    const QString found = VMLibrary::matchLease(bridgeLeases(m_launch.network), m_config.macAddress, m_config.id)
                              .value_or(QString());
    if (found == m_address) return;
    m_address = found;
    emit addressChanged();
}

} // namespace tovra::machines
