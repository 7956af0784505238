// The console and boot-log sockets: reading what the guest writes (kept back on request), writing
// what the user types, and the boot log file.
#include "QemuBackend.h"
#include "machines/library/records/RunFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace tovra::machines {

namespace {

constexpr qsizetype readChunk = 65536;

// QEMU's console log past this is cut short while the program reads the console itself (and so
// holds the history): it only has to carry what the guest writes while no owner runs.
constexpr qsizetype trimCheckBytes = 64 << 10;

// A connection to a socket QEMU listens on; -1 while it is not there or not listening yet.
int connectTo(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    if (native.size() >= qsizetype(sizeof address.sun_path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()) + 1);
    // A Unix socket connects at once or not at all (EAGAIN: QEMU's backlog is full for now).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void QemuBackend::connectConsole() {
    if (m_console < 0) m_console = connectTo(m_launch.consoleSocket);
    if (m_serial < 0 && m_console >= 0) m_serial = connectTo(m_launch.serialSocket);
    if (m_console >= 0 && m_serial >= 0) watchConsole();
}

void QemuBackend::trimConsoleLog(qsizetype read) {
    m_readSinceTrim += read;
    if (m_readSinceTrim < trimCheckBytes) return;
    m_readSinceTrim = 0;
    // QEMU appends to it, so cutting it to nothing loses no later byte.
    const QByteArray native = QFile::encodeName(m_launch.consoleLog);
    struct stat info {};
    if (::stat(native.constData(), &info) == 0 && info.st_size > RunFiles::logLimitBytes) {
        [[maybe_unused]] const int cut = ::truncate(native.constData(), 0);
    }
}

void QemuBackend::watchConsole() {
    // Always read, held or not: QEMU drops what a virtconsole cannot write at once (it never makes
    // the guest wait on a console port), so output left unread is output lost.
    m_consoleEnded = false;
    m_heldConsole.clear();
    m_consoleRead = std::make_unique<QSocketNotifier>(m_console, QSocketNotifier::Read);
    connect(m_consoleRead.get(), &QSocketNotifier::activated, this, &QemuBackend::readConsole);
    m_consoleWrite = std::make_unique<QSocketNotifier>(m_console, QSocketNotifier::Write);
    m_consoleWrite->setEnabled(false);
    connect(m_consoleWrite.get(), &QSocketNotifier::activated, this, &QemuBackend::flushConsole);
    m_serialRead = std::make_unique<QSocketNotifier>(m_serial, QSocketNotifier::Read);
    connect(m_serialRead.get(), &QSocketNotifier::activated, this, &QemuBackend::readSerial);
    // A run taken over goes on with the boot log its first owner began.
    const bool adopted = m_process && m_process->isAdopted();
    m_logged = adopted ? std::max<qint64>(0, m_log.size()) : 0;
    if (m_log.open(QIODevice::WriteOnly | (adopted ? QIODevice::Append : QIODevice::Truncate)))
        m_log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // What was typed before QEMU took the connection.
    flushConsole();
}

bool QemuBackend::hasConsoleInput() const {
    return m_process && m_process->isRunning();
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
            trimConsoleLog(got);
            readHostKeys(m_consoleKeys, chunk);
            // A listener that cannot take more for now gets it later, up to the bound.
            if (m_consoleHeld && m_heldConsole.size() + got <= heldLimit) {
                m_heldConsole += chunk;
                continue;
            }
            passHeldConsole();
            if (m_console < 0) return; // a listener ended the run
            emit consoleOutput(chunk);
            if (m_console < 0) return;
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
    // Not from inside the listener that let go: it may be in the middle of its own bookkeeping.
    if (!hold && !m_heldConsole.isEmpty())
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_consoleHeld) passHeldConsole();
            },
            Qt::QueuedConnection);
}

void QemuBackend::passHeldConsole() {
    if (m_heldConsole.isEmpty()) return;
    emit consoleOutput(std::exchange(m_heldConsole, QByteArray()));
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
    m_heldConsole.clear();
    m_log.close();
}

} // namespace tovra::machines
