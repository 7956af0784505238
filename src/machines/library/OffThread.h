#pragma once

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace tovra::machines {

// Runs blocking work (a child tool, a converter, a disk copy) on Qt's thread pool and resumes the
// awaiting coroutine on its own thread, with the work's exception, if any, rethrown there as it
// was thrown: QFuture would wrap a non-Qt exception into QUnhandledException. `work` must own
// everything it uses, since the coroutine may be gone by the time it ends.
template<typename Work> auto offThread(Work work) -> QCoro::Task<std::invoke_result_t<Work>> {
    using Result = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<Result>) {
        // A named future, not a temporary: see Downloads.cpp on g++ 12 and co_await temporaries.
        QFuture<std::exception_ptr> future =
            QtConcurrent::run([work = std::move(work)]() mutable -> std::exception_ptr {
                try {
                    work();
                    return nullptr;
                } catch (...) {
                    return std::current_exception();
                }
            });
        std::exception_ptr failure = co_await future;
        if (failure) std::rethrow_exception(failure);
    } else {
        struct Outcome {
            std::optional<Result> value;
            std::exception_ptr failure;
        };
        QFuture<Outcome> future = QtConcurrent::run([work = std::move(work)]() mutable -> Outcome {
            try {
                return {work(), nullptr};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        });
        Outcome outcome = co_await future;
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        co_return std::move(*outcome.value);
    }
}

} // namespace tovra::machines
