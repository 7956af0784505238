#pragma once

#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace tovra::test {

// Waits for a coroutine on this thread's event loop and returns its result or rethrows its error.
// (QCoro::waitFor never returns when the task throws.) The work under test carries its own
// timeouts, so a task still pending after `limitMs` is a hang worth stopping the process for.
template<class T> T awaitTask(QCoro::Task<T> task, int limitMs = 180000) {
    struct Empty {};
    std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace();
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) {
        QTimer limit;
        limit.setSingleShot(true);
        // The coroutine still refers to this frame: returning would leave it dangling.
        QObject::connect(&limit, &QTimer::timeout, [limitMs] {
            std::fprintf(stderr, "awaitTask: the task did not finish within %d ms\n", limitMs);
            std::abort();
        });
        limit.start(limitMs);
        loop.exec();
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

} // namespace tovra::test
