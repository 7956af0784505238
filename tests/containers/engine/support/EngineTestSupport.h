#pragma once

#include "containers/engine/DockerError.h"
#include "containers/engine/DockerStream.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QTest>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra::test {

// The result of an awaited engine call: its value, or the message of the DockerError it threw.
template<class T> struct Outcome {
    std::optional<T> value;
    std::optional<QString> error;
};

namespace detail {
template<class T> QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        outcome.value = co_await std::move(task);
    } catch (const engine::DockerError& error) {
        outcome.error = error.message();
    }
    co_return outcome;
}
} // namespace detail

// Runs the task in a nested event loop, as the window's main thread would await it. (QCoro::waitFor
// alone never returns when the task throws.)
template<class T> Outcome<T> await(QCoro::Task<T>&& task) {
    return QCoro::waitFor(detail::capture(std::move(task)));
}

// Waits until the worker behind `stream` has finished (its task holds the only other reference,
// and lets go when it is done), then delivers what it posted: after this, a check that nothing
// more arrived sees everything the worker ever sent, with no sleep that a slow fault could outlast.
inline bool drainStream(const std::shared_ptr<engine::DockerStream>& stream, int limitMs = 20000) {
    const bool finished = QTest::qWaitFor([&] { return stream.use_count() == 1; }, limitMs);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return finished;
}

// A file under tests/containers/engine/fixtures (the tests run from the source root).
inline QByteArray fixture(const QString& name) {
    QFile file(QStringLiteral(TOVRA_SOURCE_DIR "/tests/containers/engine/fixtures/") + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// The body of a recorded response: everything after the head's blank line.
inline QByteArray fixtureBody(const QString& name) {
    const QByteArray all = fixture(name);
    const qsizetype end = all.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : all.mid(end + 4);
}

} // namespace tovra::test
