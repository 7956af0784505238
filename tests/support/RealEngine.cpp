/*
 * Runs engines through the checkout's scripts, guards them with a file lock that works between
 * processes, and makes and removes containers and images over the socket. A use asks for the
 * socket path first, takes the lock beside it and only then starts the engine. Script failures
 * come back as a status with a message, while failed exchanges with the engine throw DockerError.
 * EngineScratch records what it made and works through those records in its destructor, so it must
 * go away while the engine still runs.
 */
#include "RealEngine.h"

#include "containers/engine/UrlEscaping.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovra::test {

using engine::DockerClient;
using engine::DockerError;

namespace {

// Exit status of scripts/engine when the engine cannot run on this machine at all.
constexpr int notAvailableHere = 3;

// Trimming first keeps a final newline from counting as a line. With seven lines and a count of 5,
// mid(2) keeps the last five.
QString lastLines(const QString& text, int count) {
    QStringList lines = text.trimmed().split(u'\n');
    if (lines.size() > count) lines = lines.mid(lines.size() - count);
    return lines.join(u'\n');
}

} // namespace

// The first argument names the script and the rest are passed to it: {"engine", "start", "podman"}
// runs scripts/engine start podman. The timeout covers the run alone; starting may take up to 30
// seconds more.
int RealEngine::runScript(const QStringList& arguments, QString* output, int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setWorkingDirectory(QStringLiteral(TOVRA_SOURCE_DIR));
    process.start(QStringLiteral(TOVRA_SOURCE_DIR "/scripts/") + arguments.value(0), arguments.mid(1));
    if (!process.waitForStarted(30000)) {
        if (output) *output = process.errorString();
        return -1;
    }
    const bool finished = process.waitForFinished(timeoutMs);
    // Read before the timeout is handled, so that a script which hangs still shows what it printed
    // up to then.
    if (output) *output = QString::fromUtf8(process.readAll());
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
        if (output) *output += QStringLiteral("\n(timed out after %1 s)").arg(timeoutMs / 1000);
        return -1;
    }
    // An exit code means something only after a normal exit; a script ended by a signal gives -1
    // like one that never started.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

RealEngine::Start RealEngine::start(const QString& engine) {
    Start start;
    QString output;
    const int status = runScript({QStringLiteral("engine"), QStringLiteral("start"), engine}, &output);
    if (status != 0) {
        start.outcome = status == notAvailableHere ? Outcome::unavailable : Outcome::failed;
        start.message = lastLines(output, 5);
        return start;
    }
    start.socketPath = socketPath(engine);
    if (start.socketPath.isEmpty()) {
        // The outcome is still failed here, its default, so only the message has to be filled in.
        start.message = QStringLiteral("scripts/engine socket %1 failed").arg(engine);
        return start;
    }
    start.outcome = Outcome::running;
    return start;
}

QString RealEngine::socketPath(const QString& engine) {
    QString output;
    if (runScript({QStringLiteral("engine"), QStringLiteral("socket"), engine}, &output, 30000) != 0)
        return {};
    return output.trimmed();
}

bool RealEngine::kill(const QString& engine, const EngineUseLock& exclusive, QString* message) {
    // The check sees the lock's mode, not which engine it belongs to: the caller must pass the
    // lock taken beside this engine's own socket.
    if (!exclusive.isExclusive()) {
        if (message) *message = QStringLiteral("killing %1 needs its use lock held exclusively").arg(engine);
        return false;
    }
    return runScript({QStringLiteral("engine"), QStringLiteral("kill"), engine}, message, 60000) == 0;
}

QString RealEngine::busyboxRootfs(QString* message) {
    QString output;
    if (runScript({QStringLiteral("engine"), QStringLiteral("rootfs")}, &output) != 0) {
        if (message) *message = lastLines(output, 5);
        return {};
    }
    // The path is the last line, so anything the script prints before it, on either stream, is
    // skipped.
    return output.trimmed().split(u'\n').last();
}

std::optional<QString> RealEngine::startRegistry(QString* message) {
    QString output;
    if (runScript({QStringLiteral("registry"), QStringLiteral("start")}, &output) != 0) {
        if (message) *message = lastLines(output, 5);
        return std::nullopt;
    }
    // Starting and asking for the address are two runs; the second overwrites the output of the
    // first, so the address comes back alone.
    if (runScript({QStringLiteral("registry"), QStringLiteral("address")}, &output, 30000) != 0) {
        if (message) *message = output;
        return std::nullopt;
    }
    return output.trimmed();
}

EngineUseLock::EngineUseLock(const QString& socketPath, Mode mode) : m_mode(mode) {
    // Beside the socket, in the engine's own state folder (made here when the engine never ran yet).
    const QString folder = QFileInfo(socketPath).absolutePath();
    QDir().mkpath(folder);
    const QByteArray path = folder.toUtf8() + "/in-use.lock";
    // An flock belongs to the open file and is shared by inherited descriptors. Without O_CLOEXEC
    // a process started under the lock could keep it after this object closed its own descriptor.
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) return;
    int result;
    do {
        // Blocks with no time limit until the other holders let go; a signal only restarts the
        // wait. Each object opens the file anew, so a thread that holds the shared lock and asks
        // for the exclusive one on the same engine waits for itself.
        result = ::flock(m_fd, mode == Mode::shared ? LOCK_SH : LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

EngineUseLock::~EngineUseLock() {
    // Closing releases the lock. The file stays, because removing it would let a later process
    // lock a new file while another still holds the old one.
    if (m_fd >= 0) ::close(m_fd);
}

EngineUse::EngineUse(const QString& engine, EngineUseLock::Mode mode) : m_engine(engine) {
    // The script can name the socket before the engine runs, which is what allows locking first.
    // Both early returns leave the outcome at failed, so isRunning() is false.
    const QString socket = RealEngine::socketPath(engine);
    if (socket.isEmpty()) {
        m_start.message = QStringLiteral("scripts/engine socket %1 failed").arg(engine);
        return;
    }
    m_lock = std::make_unique<EngineUseLock>(socket, mode);
    if (!m_lock->isHeld()) {
        m_start.message = QStringLiteral("cannot take the engine's use lock beside %1").arg(socket);
        return;
    }
    m_start = RealEngine::start(engine);
}

bool EngineUse::restart(QString* message) {
    // The lock is not touched, so it is held without a gap from kill() to here. A failed start
    // also clears the socket path, as m_start is replaced whole.
    m_start = RealEngine::start(m_engine);
    if (message) *message = m_start.message;
    return isRunning();
}

EngineScratch::EngineScratch(QString socketPath) : m_socketPath(std::move(socketPath)) {}

EngineScratch::~EngineScratch() {
    // Best effort: a test that failed half-way still leaves the engine as it found it.
    for (const QString& container : std::as_const(m_containers)) {
        try {
            call(QStringLiteral("DELETE"),
                 QStringLiteral("/containers/%1?force=1&v=1").arg(engine::urlQueryEscaped(container)));
        } catch (const DockerError&) {
        }
    }
    for (const QString& image : std::as_const(m_images)) {
        try {
            // Never forced: a name that shares its image with another (Podman pulls our own busybox
            // back under the registry's name) must lose only that name, not the image under it.
            call(QStringLiteral("DELETE"), QStringLiteral("/images/%1").arg(engine::urlQueryEscaped(image)));
        } catch (const DockerError&) {
        }
    }
}

QString EngineScratch::uniqueName(const QString& prefix) {
    // The counter rises before use, so process 4711 starts with "tovra-rt-4711-1".
    return QStringLiteral("%1-%2-%3").arg(prefix).arg(::getpid()).arg(++m_counter);
}

DockerClient::Response EngineScratch::call(const QString& method, const QString& path,
                                           const std::optional<QByteArray>& body) const {
    return DockerClient::perform(m_socketPath, method, path, body, 60);
}

QString EngineScratch::createContainer(const QString& name, QJsonObject config) {
    if (!config.contains(QStringLiteral("Image")))
        config.insert(QStringLiteral("Image"), RealEngine::image());
    const auto response =
        call(QStringLiteral("POST"),
             QStringLiteral("/containers/create?name=%1").arg(engine::urlQueryEscaped(name)),
             QJsonDocument(config).toJson(QJsonDocument::Compact));
    if (!response.isSuccess()) throw DockerError(response.errorMessage());
    // Recorded only after success: if the name was already taken, the existing container is not
    // ours and the destructor must not delete it.
    m_containers.append(name);
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("Id")).toString();
}

void EngineScratch::startContainer(const QString& nameOrId) {
    const auto response = call(QStringLiteral("POST"),
                               QStringLiteral("/containers/%1/start").arg(engine::urlQueryEscaped(nameOrId)));
    // Status 304 means that the container was already running, which is as good as a start.
    if (!response.isSuccess() && response.status != 304) throw DockerError(response.errorMessage());
}

QString EngineScratch::runSleeper(const QString& name, QJsonObject config) {
    // Replaces any Cmd the caller put into config; the other settings are kept.
    config.insert(QStringLiteral("Cmd"), QJsonArray{QStringLiteral("sleep"), QStringLiteral("3600")});
    const QString id = createContainer(name, config);
    startContainer(id);
    return id;
}

bool EngineScratch::waitForState(const QString& nameOrId, const QString& state, int timeoutMs) {
    // Checks at least once, even with a timeout of 0, and 201 times with the default 20000. Only
    // the sleeps are counted, so slow answers make the real wait longer. An error response has no
    // State and counts as not yet, while a failed exchange throws.
    for (int waited = 0; waited <= timeoutMs; waited += 100) {
        const auto response =
            call(QStringLiteral("GET"),
                 QStringLiteral("/containers/%1/json").arg(engine::urlQueryEscaped(nameOrId)));
        const QJsonObject inspect = QJsonDocument::fromJson(response.body).object();
        if (inspect.value(QStringLiteral("State")).toObject().value(QStringLiteral("Status")).toString() ==
            state)
            return true;
        QThread::msleep(100);
    }
    return false;
}

QString EngineScratch::importImage(const QString& repo, const QString& tag, const QByteArray& content) {
    // The tag goes into "repo": Podman ignores the "tag" parameter of an import, Docker takes both.
    const auto imported = call(
        QStringLiteral("POST"),
        QStringLiteral("/images/create?fromSrc=-&repo=%1").arg(engine::urlQueryEscaped(repo + u':' + tag)),
        tarWithOneFile(QStringLiteral("content.txt"), content));
    if (!imported.isSuccess()) throw DockerError(imported.errorMessage());
    const auto inspect =
        call(QStringLiteral("GET"),
             QStringLiteral("/images/%1/json").arg(engine::urlQueryEscaped(repo + u':' + tag)));
    if (!inspect.isSuccess()) throw DockerError(inspect.errorMessage());
    const QString id = QJsonDocument::fromJson(inspect.body).object().value(QStringLiteral("Id")).toString();
    m_images.append(id);
    return id;
}

void EngineScratch::removeImageLater(const QString& nameOrId) {
    m_images.append(nameOrId);
}

void EngineScratch::removeContainer(const QString& nameOrId) {
    // Forgotten before the request, so the destructor does not try again even when the call
    // throws.
    m_containers.removeAll(nameOrId);
    call(QStringLiteral("DELETE"),
         QStringLiteral("/containers/%1?force=1&v=1").arg(engine::urlQueryEscaped(nameOrId)));
}

QByteArray tarWithOneFile(const QString& name, const QByteArray& content) {
    QByteArray header(512, '\0');
    const auto put = [&](int offset, const QByteArray& field) {
        std::memcpy(header.data() + offset, field.constData(), size_t(field.size()));
    };
    const auto octal = [](qint64 value, int width) {
        // The width includes the closing zero byte, which the header already holds: octal(0644, 8)
        // gives the seven digits "0000644". Longer numbers are not cut, so a value must fit in
        // width - 1 digits; for the 12-byte size field that means less than 8 GiB.
        return QByteArray::number(value, 8).rightJustified(width - 1, '0');
    };
    put(0, name.toUtf8().left(99));
    put(100, octal(0644, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(content.size(), 12));
    put(136, octal(0, 12));
    // The checksum is defined over the header with its own field filled with spaces, so these go
    // in before the sum and the digits after it.
    put(148, QByteArray(8, ' '));
    header[156] = '0';
    put(257, QByteArrayLiteral("ustar"));
    put(263, QByteArrayLiteral("00"));
    unsigned checksum = 0;
    for (const char byte : std::as_const(header))
        checksum += static_cast<unsigned char>(byte);
    // Six digits and a zero byte replace seven of the eight spaces. The largest possible sum, 512
    // × 255 = 130560, is 377000 in octal and still fits.
    put(148, octal(checksum, 7) + '\0');

    QByteArray tar = header + content;
    // Fills the last block: 700 bytes leave 188 in it and need 324 more. The outer remainder turns
    // 512 into 0 when the content already ends on a block boundary.
    tar += QByteArray((512 - content.size() % 512) % 512, '\0');
    // Two empty blocks mark the end of the archive.
    tar += QByteArray(1024, '\0');
    return tar;
}

} // namespace tovra::test
