/*
 * Checks that a Unix signal is reported through the event loop, that a watchdog ends a process
 * whose main thread is stuck, and that a signal arriving after the watch is gone does no harm. The
 * last two could end the test run itself, so they run in a second copy of this binary, and the
 * parent judges it by its output and exit state.
 */
#include "shared/ui/SignalWatch.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

using tovra::SignalWatch;
using namespace std::chrono_literals;

namespace {

// The process cases run this binary again with one of the child cases below selected; the variable
// keeps those cases idle in an ordinary run.
constexpr auto childVariable = "TOVRA_SIGNAL_WATCH_CHILD";

bool isChild() {
    return qEnvironmentVariableIsSet(childVariable);
}

// Both settings are needed: the filter picks the one case to run, and the variable stops that case
// from skipping itself.
QProcess* startChild(QProcess& child, const char* test) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SignalWatchChild.") + QString::fromLatin1(test)});
    return &child;
}

// Waits for the child's "ready" line: the watch is installed from then on.
bool waitForReady(QProcess& child) {
    // Output is gathered across reads because the line may arrive in pieces. The time limit
    // applies to each read, and anything read along with "ready" is dropped.
    QByteArray out;
    while (!out.contains("ready\n")) {
        if (!child.waitForReadyRead(30000)) return false;
        out += child.readAllStandardOutput();
    }
    return true;
}

} // namespace

TEST(SignalWatchChild, StuckMainThread) {
    if (!isChild())
        GTEST_SKIP() << "runs as a child of SignalWatch.WatchdogEndsAProcessWhoseMainThreadIsStuck";
    SignalWatch watch({SIGTERM}, 1s);
    std::printf("ready\n");
    // Standard output is a pipe here and so is buffered; without the flush the parent would not
    // see the line while this process hangs.
    std::fflush(stdout);
    // Never returns to an event loop: only the watchdog can end this.
    for (;;)
        ::pause();
}

TEST(SignalWatchChild, LateSignalAfterTheWatch) {
    if (!isChild()) GTEST_SKIP() << "runs as a child of SignalWatch.ASignalDuringTheOrderlyEndIsIgnored";
    { SignalWatch watch({SIGTERM}, 60s); }
    std::printf("ready\n");
    std::fflush(stdout);
    ::raise(SIGTERM);
    std::printf("survived\n");
    std::fflush(stdout);
}

TEST(SignalWatch, DeliversTheSignalOnTheEventLoop) {
    SignalWatch watch({SIGUSR1, SIGUSR2});
    QSignalSpy received(&watch, &SignalWatch::received);
    ::raise(SIGUSR2);
    ASSERT_TRUE(received.wait(10000));
    // The second of the two watched signals was raised, so reporting the first in the list would
    // fail.
    EXPECT_EQ(received.at(0).at(0).toInt(), SIGUSR2);
}

TEST(SignalWatch, WatchdogEndsAProcessWhoseMainThreadIsStuck) {
    if (isChild()) GTEST_SKIP();
    QProcess child;
    startChild(child, "StuckMainThread");
    // A SIGTERM sent before the watch exists would kill the child by default.
    ASSERT_TRUE(waitForReady(child)) << child.readAllStandardError().toStdString();
    ::kill(pid_t(child.processId()), SIGTERM);
    ASSERT_TRUE(child.waitForFinished(30000)) << "the stuck process outlived its watchdog";
    // QProcess reports death by a signal as CrashExit, so a normal exit with code 0 points to the
    // watchdog.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "killed by the signal instead of the watchdog";
    EXPECT_EQ(child.exitCode(), 0);
}

TEST(SignalWatch, ASignalDuringTheOrderlyEndIsIgnored) {
    if (isChild()) GTEST_SKIP();
    QProcess child;
    startChild(child, "LateSignalAfterTheWatch");
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "the late signal killed the process halfway";
    EXPECT_TRUE(child.readAllStandardOutput().contains("survived"));
}
