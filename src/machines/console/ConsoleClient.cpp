#include "ConsoleClient.h"

#include "ConsoleFilter.h"
#include "machines/library/records/RunFiles.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace tovra::machines {

namespace {

constexpr std::size_t bufferSize = 8192;

// The terminal as it was before raw mode, for the normal way out and for the signal handler.
termios savedAttributes;
volatile std::sig_atomic_t attributesChanged = 0;

void restoreTerminal() {
    if (attributesChanged) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
        attributesChanged = 0;
    }
}

// A signal that would end the process (the window closing sends SIGHUP) must not leave the
// terminal raw: restore it, then let the signal end the process as it would have.
void endBySignal(int signal) {
    restoreTerminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void watchEndingSignals() {
    for (const int signal : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
        struct sigaction current {};
        // A signal the starting program ignores stays ignored.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = endBySignal;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    // A vanished reader (socket or standard output) shows as a failed write, which ends the client.
    ::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void finish(int status) {
    restoreTerminal();
    std::exit(status);
}

void pause(int seconds) {
    timespec left{seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void unreachable() {
    const char* message = ConsoleClient::unreachableMessage;
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, message, std::strlen(message));
    pause(3);
    std::exit(1);
}

// Writes every byte, completing partial writes; false when a write fails or writes nothing.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor some other program made non-blocking: wait until it takes more.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n < 1) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int connectTo(const QByteArray& path) {
    if (path.size() > RunFiles::maxSocketPathBytes) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void enterRawMode() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedAttributes) != 0) return;
    termios raw = savedAttributes;
    ::cfmakeraw(&raw);
    // Marked before applying, so a signal arriving in between still restores.
    attributesChanged = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) attributesChanged = 0;
}

} // namespace

void ConsoleClient::run(const QString& socketPath, const QString& name) {
    const int socket = connectTo(QFile::encodeName(socketPath));
    if (socket < 0) unreachable();

    watchEndingSignals();
    enterRawMode();

    const QByteArray banner = "\x1b[2m[tovra] " + name.toUtf8() +
                              " console \xe2\x80\x94 close this window to detach (the VM keeps running)"
                              "\x1b[0m\r\n";
    if (!writeAll(STDOUT_FILENO, banner.constData(), static_cast<std::size_t>(banner.size()))) finish(0);

    // Standard input first, then the socket; a -1 entry is ignored by poll once input has ended.
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {socket, POLLIN, 0}};
    char buffer[bufferSize];
    // Everything the guest sends, the history replayed on connection included, reaches the terminal
    // through the filter.
    ConsoleFilter filter;
    std::string shown;
    shown.reserve(bufferSize);
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            finish(0);
        }
        if (watched[1].revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t n = readSome(socket, buffer, sizeof buffer);
            if (n <= 0) finish(0);
            shown.clear();
            filter.filter(std::string_view(buffer, static_cast<std::size_t>(n)), shown);
            if (!writeAll(STDOUT_FILENO, shown.data(), shown.size())) finish(0);
        }
        if (watched[0].fd >= 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            const ssize_t n = readSome(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                // Input redirected from a file that ended: keep showing the console.
                watched[0].fd = -1;
            } else if (!writeAll(socket, buffer, static_cast<std::size_t>(n))) {
                finish(0);
            }
        }
    }
}

std::optional<int> consoleMode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--console") != 0) continue;
        if (i + 1 >= argc) return std::nullopt;
        const QString path = QFile::decodeName(argv[i + 1]);
        const QString name = i + 2 < argc ? QString::fromLocal8Bit(argv[i + 2])
                                          : QString::fromLatin1(ConsoleClient::defaultName);
        ConsoleClient::run(path, name);
    }
    return std::nullopt;
}

} // namespace tovra::machines
