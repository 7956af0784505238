#include "SSHTunnel.h"

#include "RuntimeFolder.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

// Polling the local socket is cheaper than anything SSH offers to say "forward is up": it appears
// right after authentication, when ssh binds it.
constexpr int pollMs = 20;

bool isSocket(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// One local socket per tunnel, unique within the process and between processes.
QString newLocalSocketName() {
    static std::atomic<int> counter{0};
    return u"/engine-%1-%2.sock"_s.arg(::getpid()).arg(++counter);
}

// A remote socket path goes into "-L LOCAL:REMOTE", where a colon would split it.
bool isUsableRemotePath(const QString& path) {
    return path.startsWith(u'/') && !path.contains(u':') && !path.contains(u'\n') && !path.contains(u'\r');
}

} // namespace

SSHTunnel::SSHTunnel(EngineEndpoint endpoint, QObject* parent)
    : QObject(parent), m_endpoint(std::move(endpoint)), m_poll(new QTimer(this)) {
    m_poll->setInterval(pollMs);
    connect(m_poll, &QTimer::timeout, this, &SSHTunnel::checkForward);
}

SSHTunnel::~SSHTunnel() {
    stop();
}

EngineEndpoint SSHTunnel::localEndpoint() const {
    EngineEndpoint local = m_endpoint;
    local.socketPath = m_localSocket;
    return local;
}

qint64 SSHTunnel::processId() const {
    return m_process ? m_process->processId() : 0;
}

QString SSHTunnel::sshProgram() {
    const QString found = QStandardPaths::findExecutable(u"ssh"_s);
    return found.isEmpty() ? u"/usr/bin/ssh"_s : found;
}

QStringList SSHTunnel::sshArguments(const EngineEndpoint& endpoint, const QStringList& options) {
    QStringList arguments{u"-o"_s, u"BatchMode=yes"_s, u"-o"_s, u"ConnectTimeout=%1"_s.arg(connectSeconds),
                          u"-o"_s, u"ServerAliveInterval=%1"_s.arg(aliveSeconds), u"-o"_s,
                          u"ServerAliveCountMax=3"_s,
                          // Warnings ("Permanently added …") would hide the line that matters.
                          u"-o"_s, u"LogLevel=ERROR"_s,
                          // Our own connection, whose end we see: never a shared master that
                          // another program keeps alive, nor one left behind by us.
                          u"-o"_s, u"ControlMaster=no"_s, u"-o"_s, u"ControlPath=none"_s, u"-T"_s};
    arguments += options;
    if (!endpoint.sshUser.isEmpty()) arguments << u"-l"_s << endpoint.sshUser;
    if (endpoint.sshPort != 0) arguments << u"-p"_s << QString::number(endpoint.sshPort);
    arguments << u"--"_s << endpoint.sshHost;
    return arguments;
}

QString SSHTunnel::probeCommand() {
    // Run by the remote user's login shell, whatever it is, so the script goes to sh in single quotes
    // and holds none itself. The engine the remote CLI would use comes first: its DOCKER_HOST when that
    // is a socket, then the usual places of Docker (system, rootless) and Podman (rootless, system).
    return uR"(sh -c 'echo tovra-probe; h=${DOCKER_HOST:-}; r=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}; )"
           uR"(case $h in unix://*) set -- "${h#unix://}";; *) set --;; esac; )"
           uR"(for p in "$@" /var/run/docker.sock /run/docker.sock "$r/docker.sock" "$r/podman/podman.sock" )"
           uR"(/run/podman/podman.sock; do if [ -S "$p" ]; then echo "socket $p"; fi; done')"_s;
}

QString SSHTunnel::holdCommand() {
    // sshd turns Nagle's algorithm off on its connection only when a session runs a command; a
    // connection that only forwards keeps it on, and every answer that spans two SSH packets (a
    // list of a few dozen containers) then waits some 40 ms for the client's delayed ACK. So the
    // forward runs a command that does nothing: it reads our never-written input and ends at its
    // end of file, which comes when the connection ends, so nothing stays behind on the remote side.
    return u"exec cat >/dev/null"_s;
}

std::optional<QString> SSHTunnel::socketFromProbe(const QByteArray& output) {
    // Login scripts may print before our marker; only what follows it is ours.
    const qsizetype marker = output.indexOf("tovra-probe\n");
    if (marker < 0) return std::nullopt;
    for (const QByteArray& line : output.mid(marker).split('\n')) {
        if (!line.startsWith("socket ")) continue;
        const QString path = QString::fromUtf8(line.mid(7)).trimmed();
        if (isUsableRemotePath(path)) return path;
    }
    return std::nullopt;
}

QString SSHTunnel::firstErrorLine(const QByteArray& standardError) {
    for (const QByteArray& raw : standardError.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'@')) continue;
        return line;
    }
    return {};
}

void SSHTunnel::start() {
    if (m_state != State::idle && m_state != State::failed) return;
    m_error.clear();
    startProbe();
}

void SSHTunnel::stop() {
    endProcess();
    m_state = State::idle;
}

QProcess* SSHTunnel::newProcess(const QStringList& arguments, bool holdInput) {
    auto* process = new QProcess(this);
    process->setProgram(sshProgram());
    process->setArguments(arguments);
    if (!holdInput) process->setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No askpass program either: keys and agent only.
    environment.insert(u"SSH_ASKPASS_REQUIRE"_s, u"never"_s);
    process->setProcessEnvironment(environment);
    process->setChildProcessModifier([] {
        // No orphan: ssh ends with us even when we crash.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Never on our terminal: no way to prompt there, and Ctrl-C in it is not meant for ssh.
        ::setsid();
    });
    return process;
}

void SSHTunnel::startProbe() {
    endProcess();
    m_state = State::probing;
    m_process =
        newProcess(sshArguments(m_endpoint, {u"-o"_s, u"ClearAllForwardings=yes"_s}) << probeCommand());
    QProcess* process = m_process;
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        if (process != m_process) return;
        const QByteArray output = process->readAllStandardOutput();
        const QByteArray errors = process->readAllStandardError();
        if (status != QProcess::NormalExit || code != 0) {
            const QString line = firstErrorLine(errors);
            fail(line.isEmpty()
                     ? u"SSH to %1 failed (exit status %2)"_s.arg(m_endpoint.displayText()).arg(code)
                     : line);
            return;
        }
        const auto socket = socketFromProbe(output);
        if (!socket) {
            fail(u"No engine socket found on %1"_s.arg(m_endpoint.displayText()));
            return;
        }
        m_remoteSocket = *socket;
        startForward();
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process != m_process || error != QProcess::FailedToStart) return;
        fail(u"Can't run %1: %2"_s.arg(process->program(), process->errorString()));
    });
    m_deadline = QDateTime::currentMSecsSinceEpoch() + 2 * connectSeconds * 1000;
    m_poll->start();
    process->start();
}

void SSHTunnel::startForward() {
    endProcess();
    QString error;
    const auto folder = RuntimeFolder::ensure(&error);
    if (!folder) {
        fail(error);
        return;
    }
    m_localSocket = *folder + newLocalSocketName();
    QFile::remove(m_localSocket);
    m_state = State::connecting;
    m_process = newProcess(
        sshArguments(m_endpoint,
                     {u"-o"_s, u"ExitOnForwardFailure=yes"_s, u"-o"_s, u"StreamLocalBindMask=0177"_s, u"-o"_s,
                      u"StreamLocalBindUnlink=yes"_s, u"-L"_s, m_localSocket + u':' + m_remoteSocket})
            << holdCommand(),
        true);
    QProcess* process = m_process;
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus) {
        if (process != m_process) return;
        const QString line = firstErrorLine(process->readAllStandardError());
        fail(line.isEmpty()
                 ? u"SSH connection to %1 ended (exit status %2)"_s.arg(m_endpoint.displayText()).arg(code)
                 : line);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process != m_process || error != QProcess::FailedToStart) return;
        fail(u"Can't run %1: %2"_s.arg(process->program(), process->errorString()));
    });
    m_deadline = QDateTime::currentMSecsSinceEpoch() + 2 * connectSeconds * 1000;
    m_poll->start();
    process->start();
}

void SSHTunnel::checkForward() {
    if (QDateTime::currentMSecsSinceEpoch() > m_deadline && m_state != State::ready) {
        fail(u"SSH did not connect to %1 within %2 seconds"_s.arg(m_endpoint.displayText())
                 .arg(2 * connectSeconds));
        return;
    }
    if (m_state != State::connecting || !isSocket(m_localSocket)) return;
    m_poll->stop();
    m_state = State::ready;
    emit ready();
}

void SSHTunnel::fail(const QString& message) {
    endProcess();
    m_state = State::failed;
    m_error = message;
    emit failed(message);
}

void SSHTunnel::endProcess() {
    m_poll->stop();
    if (m_process) {
        QProcess* process = m_process;
        m_process = nullptr;
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(1000)) {
                process->kill();
                process->waitForFinished(1000);
            }
        }
        process->deleteLater(); // we may be inside one of its signals
    }
    if (!m_localSocket.isEmpty()) {
        QFile::remove(m_localSocket);
        m_localSocket.clear();
    }
}

} // namespace tovra::engine
