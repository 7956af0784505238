#include "QemuProcess.h"

#include <QFile>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tovra::machines {

namespace {

constexpr qsizetype errorTailBytes = 4096;

// Only async-signal-safe calls between fork and exec: everything is prepared before the fork.
[[noreturn]] void runChild(const char* program, char* const* argv, const std::vector<int>& passed,
                           int errorWrite, int reportWrite) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number)
        ::signal(number, SIG_DFL);

    // Lift the passed descriptors out of the way of their targets first, then place them.
    std::vector<int> lifted;
    lifted.reserve(passed.size());
    for (const int fd : passed)
        lifted.push_back(::fcntl(fd, F_DUPFD, 64 + int(passed.size())));
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(errorWrite, 2);
    for (size_t i = 0; i < lifted.size(); ++i)
        ::dup2(lifted[i], 3 + int(i));
    // Everything else the program holds stays out of the child (the report pipe closes on exec).
    for (int fd = 3 + int(lifted.size()); fd < 1024; ++fd)
        if (fd != reportWrite) ::close(fd);
    ::syscall(SYS_close_range, 1024U, ~0U, 0U);
    ::execv(program, argv);
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(reportWrite, &error, sizeof error);
    ::_exit(127);
}

} // namespace

QemuProcess::QemuProcess(QObject* parent) : QObject(parent) {}

QemuProcess::~QemuProcess() {
    if (isRunning() && m_adopted) {
        signal(SIGKILL);
    } else if (isRunning()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_exitNotifier.reset();
    m_errorNotifier.reset();
    if (m_pidfd >= 0) ::close(m_pidfd);
    if (m_errors >= 0) ::close(m_errors);
}

bool QemuProcess::start(const QString& program, const QStringList& arguments, const QList<int>& passed,
                        QString* error) {
    const auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    QList<QByteArray> storage{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        storage.append(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    const std::vector<int> fds(passed.begin(), passed.end());

    int errorPipe[2], reportPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    }
    const pid_t pid = ::fork();
    if (pid == 0) runChild(argv[0], argv.data(), fds, errorPipe[1], reportPipe[1]);
    ::close(errorPipe[1]);
    ::close(reportPipe[1]);
    if (pid < 0) {
        const int forkError = errno;
        ::close(errorPipe[0]);
        ::close(reportPipe[0]);
        return fail(QString::fromLocal8Bit(std::strerror(forkError)));
    }
    // exec succeeded when the report pipe closes without a word.
    int execError = 0;
    ssize_t got;
    while ((got = ::read(reportPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    ::close(reportPipe[0]);
    if (got == sizeof execError) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(errorPipe[0]);
        return fail(program + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(execError)));
    }

    m_pid = pid;
    m_errors = errorPipe[0];
    ::fcntl(m_errors, F_SETFL, ::fcntl(m_errors, F_GETFL) | O_NONBLOCK);
    m_errorNotifier = std::make_unique<QSocketNotifier>(m_errors, QSocketNotifier::Read);
    connect(m_errorNotifier.get(), &QSocketNotifier::activated, this, &QemuProcess::readErrors);
    watchExit();
    return true;
}

bool QemuProcess::adopt(pid_t pid) {
    if (m_pid > 0 || pid <= 1) return false;
    m_pid = pid;
    m_adopted = true;
    watchExit();
    // Asked after the watch exists, so an exit in between is seen either way.
    if (m_pidfd < 0 && ::kill(pid, 0) != 0) {
        m_exited = true;
        return false;
    }
    return true;
}

void QemuProcess::watchExit() {
    m_pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    if (m_pidfd < 0 && m_adopted) {
        // Gone already (or a kernel before 5.3, looked at below).
        if (errno == ESRCH) {
            m_exited = true;
            return;
        }
    }
    if (m_pidfd >= 0) {
        m_exitNotifier = std::make_unique<QSocketNotifier>(m_pidfd, QSocketNotifier::Read);
        connect(m_exitNotifier.get(), &QSocketNotifier::activated, this, &QemuProcess::reap);
    } else {
        // Kernels before 5.3: look every 50 ms.
        auto* poll = new QObject(this);
        auto* timer = new QTimer(poll);
        connect(timer, &QTimer::timeout, this, [this, poll] {
            reap();
            if (m_exited) poll->deleteLater();
        });
        timer->start(50);
    }
}

void QemuProcess::signal(int number) {
    if (!isRunning()) return;
    // Through the pidfd, the signal can only reach this very process, never one that took its pid.
    if (m_pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, m_pidfd, number, nullptr, 0U) == 0) return;
    if (m_pidfd < 0) ::kill(m_pid, number);
}

void QemuProcess::readErrors() {
    char buffer[4096];
    bool more = false;
    for (;;) {
        const ssize_t got = ::read(m_errors, buffer, sizeof buffer);
        if (got > 0) {
            m_errorTail.append(buffer, got);
            if (m_errorTail.size() > errorTailBytes)
                m_errorTail.remove(0, m_errorTail.size() - errorTailBytes);
            more = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && m_errorNotifier) m_errorNotifier->setEnabled(false);
        break;
    }
    if (more) emit errorOutput();
}

void QemuProcess::reap() {
    if (m_exited || m_pid <= 0) return;
    if (m_adopted) {
        // Someone else's child now: it is gone once the pidfd says so (or, without one, once no
        // signal reaches it); how it ended is known to its parent alone.
        if (m_pidfd < 0 && ::kill(m_pid, 0) == 0) return;
        m_exited = true;
        if (m_exitNotifier) m_exitNotifier->setEnabled(false);
        emit finished(-1, false);
        return;
    }
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done != m_pid) return;
    m_exited = true;
    if (m_exitNotifier) m_exitNotifier->setEnabled(false);
    readErrors(); // what it said last is usually why it ended
    if (WIFSIGNALED(status))
        emit finished(WTERMSIG(status), true);
    else
        emit finished(WEXITSTATUS(status), false);
}

} // namespace tovra::machines
