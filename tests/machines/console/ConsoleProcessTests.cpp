// The console server and client as processes: a test host serving a fake machine (its guest echoes
// typing and can flood output) and the program's console mode, on pipes and on a pseudo-terminal.
#include "ConsolePeer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using tovra::machines::test::ConsolePeer;

namespace {

const QByteArray ellipsis = "\xe2\x80\xa6";
QByteArray line(const QByteArray& text) {
    return "\r\n\x1b[2m[tovra] " + text + "\x1b[0m\r\n";
}
QByteArray banner(const QByteArray& name) {
    return "\x1b[2m[tovra] " + name +
           " console \xe2\x80\x94 close this window to detach (the VM keeps running)\x1b[0m\r\n";
}
const QByteArray offLine = line("Dev Box is off. Press Enter to start it.");
const QByteArray startingLine = line("Starting Dev Box" + ellipsis);

// The test host, spoken to line by line.
class Host {
public:
    Host(const QString& folder, bool running) {
        process.setProgram(QStringLiteral(CONSOLE_TEST_HOST));
        process.setArguments({folder, QStringLiteral("dev-box"), QStringLiteral("Dev Box")});
        if (running) process.setArguments(process.arguments() << QStringLiteral("running"));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        const QByteArray first = expect("listening ");
        path = QString::fromUtf8(first.mid(10));
    }
    ~Host() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    void send(const QByteArray& order) { process.write(order + '\n'); }
    // Waits for the next line starting with `prefix`, skipping others; returns it.
    QByteArray expect(const QByteArray& prefix, int timeoutMs = 30000) {
        QByteArray found;
        (void)QTest::qWaitFor(
            [&] {
                while (process.canReadLine()) {
                    const QByteArray next = process.readLine().trimmed();
                    if (next.startsWith(prefix)) {
                        found = next;
                        return true;
                    }
                }
                return process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }
    void quit() {
        send("quit");
        process.waitForFinished(30000);
    }

    QProcess process;
    QString path;
};

// A console window's client with its standard input and output on pipes.
class Client {
public:
    explicit Client(const QString& path, const QStringList& name = {QStringLiteral("Dev Box")}) {
        process.setProgram(QStringLiteral(CONSOLE_TEST_CLIENT));
        process.setArguments(QStringList{QStringLiteral("--console"), path} + name);
        process.start();
        process.waitForStarted();
    }
    ~Client() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // Runs the event loop until `size` bytes of output have come.
    QByteArray output(qsizetype size, int timeoutMs = 30000) {
        (void)QTest::qWaitFor(
            [&] {
                seen += process.readAllStandardOutput();
                return seen.size() >= size || process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        seen += process.readAllStandardOutput();
        return seen;
    }
    bool finished(int timeoutMs = 30000) {
        (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
        seen += process.readAllStandardOutput();
        return process.state() == QProcess::NotRunning;
    }

    QProcess process;
    QByteArray seen;
};

struct ConsoleProcesses : ::testing::Test {
    ConsoleProcesses() { ::chmod(QFile::encodeName(folder.path()).constData(), 0700); }
    QTemporaryDir folder;
};

} // namespace

TEST_F(ConsoleProcesses, TwoClientsSeeTheSameBytesStatusLinesIncluded) {
    Host host(folder.path(), true);
    Client first(host.path);
    Client second(host.path);
    EXPECT_EQ(host.expect("clients 2"), "clients 2");

    // The guest echoes typing, so each client sees the other's keys as well as its own.
    const QByteArray head = banner("Dev Box") + "boot\r\n";
    first.process.write("echo hi\r");
    EXPECT_EQ(first.output(head.size() + 8), head + "echo hi\r");
    second.process.write("\x03");
    EXPECT_EQ(second.output(head.size() + 9), head + "echo hi\r\x03");
    host.send("stop");
    host.send("poweroff");
    host.send("print late\\r\\n"); // output of a run that has ended: nothing comes
    host.quit();

    ASSERT_TRUE(first.finished());
    ASSERT_TRUE(second.finished());
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_EQ(first.seen, head + "echo hi\r\x03" + line("Shutting down" + ellipsis) + offLine);
    EXPECT_EQ(second.seen, first.seen);
}

TEST_F(ConsoleProcesses, SeveralReturnsInOneChunkStartAStoppedMachineOnce) {
    Host host(folder.path(), false);
    Client first(host.path);
    Client second(host.path);
    const QByteArray greeting = banner("Dev Box") + offLine;
    EXPECT_EQ(first.output(greeting.size()), greeting);
    EXPECT_EQ(second.output(greeting.size()), greeting);

    first.process.write("\r\r\r");
    EXPECT_EQ(host.expect("state running"), "state running");
    // Typing now reaches the running guest, which echoes it: everything before it has been read.
    first.process.write("x");
    const QByteArray expected = greeting + startingLine + "x";
    EXPECT_EQ(first.output(expected.size()), expected);
    EXPECT_EQ(second.output(expected.size()), expected);
    host.send("runs");
    EXPECT_EQ(host.expect("runs "), "runs 1");
}

TEST_F(ConsoleProcesses, AClientThatNeverReadsDelaysNoOneAndIsDroppedPastItsBound) {
    Host host(folder.path(), true);
    ConsolePeer stalled(host.path);
    ASSERT_TRUE(stalled.connected());
    Client reader(host.path);
    EXPECT_EQ(host.expect("clients 2"), "clients 2");

    // 8 MiB of guest output, a MiB at a time. Each MiB reaches the reader in full and the host's
    // main thread answers at once, while the stalled client is still connected: nothing waits on
    // it. Past 4 MiB (and what its socket holds) the host lets it go.
    qsizetype expected = banner("Dev Box").size() + 6;
    bool dropped = false;
    for (int mib = 1; mib <= 8; ++mib) {
        host.send("flood 1048576");
        EXPECT_EQ(host.expect("flooded "), "flooded 1048576");
        expected += 1048576;
        ASSERT_EQ(reader.output(expected).size(), expected) << "at MiB " << mib;
        host.send("ping");
        const QByteArray answer = host.expect("pong");
        ASSERT_EQ(answer, "pong");
        if (mib <= 4) continue;
        host.send("clients");
        dropped = dropped || host.expect("clients ") == "clients 1";
    }
    EXPECT_TRUE(dropped);

    // What the dropped client still finds is what its socket held when it was let go, then the end.
    ASSERT_TRUE(stalled.waitForEnd());
    EXPECT_GT(stalled.received().size(), 0);
    EXPECT_LT(stalled.received().size(), 5 * 1024 * 1024);
    EXPECT_TRUE(stalled.received().startsWith("boot\r\nabc"));
    host.quit();
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(reader.process.exitCode(), 0);
}

TEST_F(ConsoleProcesses, EndedInputKeepsTheClientShowingOutput) {
    Host host(folder.path(), true);
    Client client(host.path, {}); // no name: the banner says "VM"
    client.process.closeWriteChannel();
    EXPECT_EQ(host.expect("clients 1"), "clients 1");
    const QByteArray greeting = banner("VM") + "boot\r\n";
    EXPECT_EQ(client.output(greeting.size()), greeting);

    host.send("print still shown\\r\\n");
    const QByteArray expected = greeting + "still shown\r\n";
    EXPECT_EQ(client.output(expected.size()), expected);
    host.quit();
    ASSERT_TRUE(client.finished());
    EXPECT_EQ(client.process.exitCode(), 0);
}

// The history replays the guest's clipboard write and title to every later window unless the
// client filters what it shows; the history here ends inside an unterminated clipboard write.
TEST_F(ConsoleProcesses, TheReplayedHistoryReachesTheTerminalWithoutTheGuestsStrings) {
    Host host(folder.path(), true);
    host.send("print \\x1b]0;owned\\x07\\x1b[1mbold\\x1b[0m\\x1b]52;c;ZXZp");
    host.send("ping");
    ASSERT_EQ(host.expect("pong"), "pong");
    Client client(host.path);
    EXPECT_EQ(host.expect("clients 1"), "clients 1");
    host.send("print bA==\\x07live\\r\\n");
    const QByteArray expected = banner("Dev Box") + "boot\r\n\x1b[1mbold\x1b[0mlive\r\n";
    EXPECT_EQ(client.output(expected.size()), expected);
    host.quit();
    ASSERT_TRUE(client.finished());
    EXPECT_EQ(client.seen, expected);
}

TEST_F(ConsoleProcesses, NothingListeningSaysSoAndEndsWithStatusOneAfterAPause) {
    QProcess client;
    client.setProgram(QStringLiteral(CONSOLE_TEST_CLIENT));
    client.setArguments({QStringLiteral("--console"), folder.filePath(QStringLiteral("gone.sock")),
                         QStringLiteral("Dev Box")});
    QElapsedTimer clock;
    clock.start();
    client.start();
    ASSERT_TRUE(client.waitForFinished(30000));
    // A lower bound only: the pause is what lets the user read the message before the window goes.
    EXPECT_GE(clock.elapsed(), 2900);
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_EQ(client.readAllStandardError(),
              QByteArray("Tovra Machines isn't serving this console any more.\n"));
    EXPECT_EQ(client.readAllStandardOutput(), QByteArray());
}

TEST(ConsoleMode, IsSelectedOnlyWithAPathAfterTheOption) {
    // "--console" as the last argument starts the program as usual.
    QProcess last;
    last.start(QStringLiteral(CONSOLE_TEST_CLIENT), {QStringLiteral("--console")});
    ASSERT_TRUE(last.waitForFinished(30000));
    EXPECT_EQ(last.exitCode(), 64);
    EXPECT_EQ(last.readAllStandardError(), QByteArray("console mode not selected\n"));
}

// The client on a pseudo-terminal, as in a terminal window.
namespace {

struct PtyClient {
    explicit PtyClient(const QString& path) {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::tcgetattr(slave, &before);
        const QByteArray program = CONSOLE_TEST_CLIENT;
        const QByteArray socket = QFile::encodeName(path);
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::close(master);
            ::execl(program.constData(), program.constData(), "--console", socket.constData(), "Dev Box",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyClient() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(master);
        ::close(slave);
    }
    QByteArray read(qsizetype size) {
        (void)QTest::qWaitFor(
            [&] {
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(master, buffer, sizeof buffer)) > 0)
                    seen.append(buffer, n);
                return seen.size() >= size;
            },
            30000);
        return seen;
    }
    bool attributesRestored() const {
        termios now{};
        ::tcgetattr(slave, &now);
        return now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag &&
               now.c_cflag == before.c_cflag && now.c_lflag == before.c_lflag &&
               std::equal(std::begin(now.c_cc), std::end(now.c_cc), before.c_cc);
    }
    bool raw() const {
        termios now{};
        ::tcgetattr(slave, &now);
        return !(now.c_lflag & (ICANON | ECHO | ISIG)) && !(now.c_oflag & OPOST);
    }
    // Waits for the client's end; its raw wait status.
    int waitForExit() {
        int status = -1;
        (void)QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000);
        reaped = true;
        return status;
    }

    int master = -1, slave = -1;
    pid_t pid = -1;
    bool reaped = false;
    termios before{};
    QByteArray seen;
};

} // namespace

TEST_F(ConsoleProcesses, OnATerminalTheClientIsRawAndRestoresItWhenTheServerGoes) {
    Host host(folder.path(), true);
    PtyClient client(host.path);
    const QByteArray greeting = banner("Dev Box") + "boot\r\n";
    ASSERT_EQ(client.read(greeting.size()), greeting);
    EXPECT_TRUE(client.raw());

    // Ctrl-C is a key like any other: it reaches the guest (which echoes it) and the client lives.
    ASSERT_EQ(::write(client.master, "\x03", 1), 1);
    EXPECT_EQ(client.read(greeting.size() + 1), greeting + "\x03");

    host.quit();
    const int status = client.waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(client.attributesRestored());
}

TEST_F(ConsoleProcesses, ASignalThatEndsTheClientRestoresTheTerminalFirst) {
    Host host(folder.path(), true);
    for (const int signal : {SIGHUP, SIGTERM}) {
        PtyClient client(host.path);
        const QByteArray greeting = banner("Dev Box") + "boot\r\n";
        ASSERT_EQ(client.read(greeting.size()), greeting);
        ASSERT_TRUE(client.raw());
        ::kill(client.pid, signal);
        const int status = client.waitForExit();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(client.attributesRestored()) << "after signal " << signal;
    }
}
