#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>

namespace tovra {

namespace detail {

template<typename Result> struct OffThreadOutcome {
    std::optional<Result> value;
    std::exception_ptr failure;
};
template<> struct OffThreadOutcome<void> { std::exception_ptr failure; };

// The only coroutine here: it takes the future as a parameter, so no lambda is built inside a
// coroutine body (g++ 12 mishandles captures there).
template<typename Result> QCoro::Task<Result> awaitOutcome(QFuture<OffThreadOutcome<Result>> future) {
    // Awaited as a named future, not a temporary: g++ 12 destroys co_await temporaries too early.
    OffThreadOutcome<Result> outcome = co_await future;
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

} // namespace detail

// Runs blocking work (an engine exchange, a child tool, a converter, a disk copy) on `pool` (Qt's
// global pool when none) and resumes the awaiting coroutine on its own thread, with the work's
// exception, if any, rethrown there as it was thrown: QFuture alone would wrap a non-Qt exception
// into QUnhandledException. The work starts before this returns, whether or not anyone awaits it;
// it must own everything it uses, since its caller may be gone by the time it ends.
template<typename Work>
auto offThread(Work work, QThreadPool* pool = nullptr) -> QCoro::Task<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    using Outcome = detail::OffThreadOutcome<Result>;
    auto job = [work = std::move(work)]() mutable -> Outcome {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                return {nullptr};
            } else {
                return {work(), nullptr};
            }
        } catch (...) {
            if constexpr (std::is_void_v<Result>)
                return {std::current_exception()};
            else
                return {std::nullopt, std::current_exception()};
        }
    };
    QFuture<Outcome> future = QtConcurrent::run(pool ? pool : QThreadPool::globalInstance(), std::move(job));
    return detail::awaitOutcome<Result>(std::move(future));
}

} // namespace tovra
