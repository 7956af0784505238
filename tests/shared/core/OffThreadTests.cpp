/*
 * Checks that blocking work handed to offThread() leaves the calling thread, starts at once, and
 * brings its value or its own exception back through the coroutine task. The tests start the work
 * first and collect the outcome with awaitTask() afterwards.
 */
#include "AwaitTask.h"
#include "shared/core/OffThread.h"

#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <system_error>

using namespace tovra;
namespace fs = std::filesystem;

namespace {

// A separate type, so that an exception copied as a plain std::runtime_error would miss the catch
// below.
struct OwnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

TEST(OffThread, ReturnsTheWorksValueFromAnotherThread) {
    QThread* const caller = QThread::currentThread();
    QCoro::Task<QThread*> task = offThread([] { return QThread::currentThread(); });
    QThread* const worker = test::awaitTask(std::move(task));
    EXPECT_NE(worker, nullptr);
    EXPECT_NE(worker, caller) << "blocking work must not run on the caller's (user-interface) thread";
}

TEST(OffThread, RethrowsTheWorksOwnExceptionType) {
    // QFuture alone would hand back QUnhandledException and lose both the type and the message.
    QCoro::Task<int> failing = offThread([]() -> int { throw OwnError("disk full"); });
    try {
        test::awaitTask(std::move(failing));
        FAIL() << "nothing thrown";
    } catch (const OwnError& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }

    // The void form is checked on its own. The error code and path are compared too, since a copy
    // through a base class would lose them.
    QCoro::Task<> failingVoid = offThread([] {
        throw fs::filesystem_error("cannot copy file", "/a", "/b",
                                   std::make_error_code(std::errc::file_exists));
    });
    try {
        test::awaitTask(std::move(failingVoid));
        FAIL() << "nothing thrown";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::file_exists));
        EXPECT_EQ(error.path1(), "/a");
    }
}

TEST(OffThread, RunsOnTheGivenPool) {
    QThreadPool pool;
    QCoro::Task<int> task = offThread([&pool] { return pool.activeThreadCount(); }, &pool);
    // Counted from inside the work: its own thread makes 1, while work run elsewhere would see 0.
    EXPECT_EQ(test::awaitTask(std::move(task)), 1) << "the work ran outside the pool it was given";
    pool.waitForDone();
}

TEST(OffThread, StartsBeforeItIsAwaitedAndOwnsWhatItUses) {
    // Callers start the work and may go away (or await later): the work must already be running and
    // must keep its own copies alive.
    std::promise<void> started;
    std::future<void> startedSignal = started.get_future();
    // The lambda returns before the task is awaited, so its local `owned` is gone by then and the
    // copy captured by the work keeps the 41 alive.
    QCoro::Task<int> task = [&] {
        auto owned = std::make_shared<int>(41);
        return offThread([owned, &started] {
            started.set_value();
            return *owned + 1;
        });
    }();
    // This wait must come before awaitTask(): a task that started only when awaited would time out
    // here. The 30 seconds are a limit, not a delay.
    ASSERT_EQ(startedSignal.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the work waits for someone to await it";
    EXPECT_EQ(test::awaitTask(std::move(task)), 42);
}
