#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QtConcurrent>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovra::machines;
using tovra::test::ScopedCwd;
using tovra::test::TempDir;

namespace {

QString sh(const char* script) {
    return VMLibrary::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QLatin1String(script)});
}

// The message of the VMError `call` throws, or "(no error)".
template<typename Call> QString failure(Call call) {
    try {
        call();
    } catch (const VMError& error) {
        return error.message();
    }
    return QStringLiteral("(no error)");
}

} // namespace

TEST(Run, ReturnsCombinedOutputUntrimmed) {
    EXPECT_EQ(sh("echo out; echo err >&2; echo again"), QStringLiteral("out\nerr\nagain\n"));
    EXPECT_EQ(sh("printf '  spaced  '"), QStringLiteral("  spaced  "));
    EXPECT_EQ(sh("printf 'caf\\351\\n'"), QStringLiteral("caf\uFFFD\n"));
    EXPECT_EQ(VMLibrary::run(QStringLiteral("/bin/echo"), {QStringLiteral("a b"), QStringLiteral("$HOME;x")}),
              QStringLiteral("a b $HOME;x\n"));
}

TEST(Run, UnsuccessfulExitsNameTheToolAndItsTrimmedOutput) {
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"echo 'tar: Error is not recoverable' >&2; exit 1", "sh failed: tar: Error is not recoverable"},
        {"echo; echo '  two'; echo 'lines  ' >&2; echo; exit 2", "sh failed: two\nlines"},
        // A signal is a failure too.
        {"echo dying; kill -KILL $$", "sh failed: dying"},
        // Without output the message still says what happened.
        {"exit 3", "sh failed: exit status 3"},
        {"kill -TERM $$", "sh failed: it was stopped by a signal"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { sh(c.script); }), QLatin1String(c.message)) << c.script;
}

TEST(Run, ProgramsThatCannotStartAreReported) {
    TempDir temp;
    const QString notExecutable = temp.write(QStringLiteral("tool"), "#!/bin/sh\necho hi\n");
    EXPECT_TRUE(failure([&] {
                    VMLibrary::run(QStringLiteral("/nonexistent/xorriso"), {});
                }).startsWith(QStringLiteral("xorriso could not be started: ")));
    EXPECT_TRUE(failure([&] {
                    VMLibrary::run(notExecutable, {});
                }).startsWith(QStringLiteral("tool could not be started: ")));
    // A bare name is a path, not a search: "sh" here means the (missing) file sh in this folder.
    const ScopedCwd cwd(temp.path());
    EXPECT_TRUE(failure([&] {
                    VMLibrary::run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("true")});
                }).startsWith(QStringLiteral("sh could not be started: ")));
}

TEST(Run, WorksFromManyThreadsAtOnce) {
    QList<QFuture<QString>> runs;
    for (int i = 0; i < 8; ++i)
        runs << QtConcurrent::run([i] {
            return VMLibrary::run(QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("sleep 0.2; echo %1").arg(i)});
        });
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(runs[i].result(), QStringLiteral("%1\n").arg(i));
    QFuture<QString> failing =
        QtConcurrent::run([] { return failure([] { VMLibrary::run(QStringLiteral("/bin/false"), {}); }); });
    EXPECT_EQ(failing.result(), QStringLiteral("false failed: exit status 1"));
}

namespace {

// Whether the process is gone (or a zombie no one has reaped yet: it runs no more either way).
bool ended(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

bool endsWithin(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (ended(pid)) return true;
        ::usleep(50000);
    }
    return ended(pid);
}

pid_t pidIn(const QString& path, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            if (text.endsWith('\n')) return pid_t(text.trimmed().toInt());
        }
        ::usleep(50000);
    }
    return 0;
}

} // namespace

// A tool that hangs (or waits for input that never comes) must not hold machine creation forever,
// nor outlive the program.
TEST(Run, AToolNeverOutlivesItsLimitOrTheProgram) {
    TempDir temp;
    const QString pidFile = temp.filePath(QStringLiteral("pid"));

    // Input is /dev/null: a tool that reads it gets its end at once.
    EXPECT_EQ(sh("read -r line; echo \"read: $? [$line]\""), QStringLiteral("read: 1 []\n"));

    // Past its limit the tool and what it started are killed, and the message says why.
    const QString script = QStringLiteral("sleep 600 & echo $! > '%1'; wait").arg(pidFile);
    const QString message = failure([&] {
        VMLibrary::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, std::chrono::seconds(1));
    });
    EXPECT_EQ(message, QStringLiteral("sh didn't finish within 1 second and was stopped"));
    const pid_t sleeper = pidIn(pidFile);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(endsWithin(sleeper, 5000)) << "the tool's own child outlived it";

    // The program ending while the tool runs ends the tool.
    QFile::remove(pidFile);
    const pid_t program = ::fork();
    if (program == 0) {
        try {
            VMLibrary::run(
                QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("echo $$ > '%1'; exec sleep 600").arg(pidFile)});
        } catch (...) {
        }
        ::_exit(0);
    }
    const pid_t tool = pidIn(pidFile);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(endsWithin(tool, 5000)) << "the tool outlived the program";
}

// Whatever a tool writes is held only up to a bound: one that prints without end (a guest's answer
// through ssh, say) is stopped there with everything it started, long before its time is up; one
// that closes its output and keeps running is still waited for, without spinning.
TEST(Run, OutputPastTheBoundStopsTheTool) {
    TempDir temp;
    const QString pidFile = temp.filePath(QStringLiteral("pid"));
    QElapsedTimer took;
    took.start();
    const QString message = failure([&] {
        VMLibrary::run(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"),
             QStringLiteral("head -c 4194304 /dev/zero & echo $! > '%1'; wait; sleep 5").arg(pidFile)},
            std::chrono::seconds(60));
    });
    EXPECT_EQ(message, QStringLiteral("sh wrote more than 1 MiB and was stopped"));
    EXPECT_LT(took.elapsed(), 4000);
    const pid_t writer = pidIn(pidFile);
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(endsWithin(writer, 5000)) << "the tool's own child outlived it";

    // Just under the bound is an answer like any other.
    EXPECT_EQ(sh("head -c 1048576 /dev/zero | tr '\\0' x").size(), 1 << 20);

    // Output closed, then a second's work: waited for, and its status counts.
    std::clock_t cpu = std::clock();
    EXPECT_EQ(failure([] { sh("exec >/dev/null 2>&1; sleep 1; exit 4"); }),
              QStringLiteral("sh failed: exit status 4"));
    EXPECT_LT(double(std::clock() - cpu) / CLOCKS_PER_SEC, 0.5) << "the wait spun";
}
