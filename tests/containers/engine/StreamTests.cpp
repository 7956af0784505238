// Streamed requests (events, pull): line delivery, the end callback, and cancellation from another
// thread at every moment of the exchange.
#include "containers/engine/DockerClient.h"
#include "support/EngineTestSupport.h"
#include "support/ScriptedServer.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <semaphore>
#include <sys/socket.h>
#include <unistd.h>

using namespace tovra::engine;
using namespace tovra::test;
using Response = DockerClient::Response;

namespace {

// Head of a 200 answer whose body has no stated length: each sendChunk that follows is one piece,
// and only a zero-sized chunk marks the end. Tests that leave that chunk out keep the stream open.
constexpr QByteArrayView chunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// What a stream delivered to its receiver on the main thread.
struct Recorder {
    // Made on the main thread, which is where the callbacks are then expected to run. They write
    // into this Recorder through a captured pointer, so it has to stay at its address until the
    // stream has ended.
    QObject receiver;
    QList<QByteArray> lines;
    // A count rather than a flag, so that an end callback arriving twice can be told from one
    // arriving once.
    int ends = 0;
    std::optional<Response> response;
    std::optional<QString> error;
    bool offMainThread = false;

    // The client is a temporary that is gone when this returns, while the exchange goes on. The
    // returned handle is needed only for cancelling, looking at the descriptor or draining;
    // several tests drop it and still get their end callback.
    std::shared_ptr<DockerStream> start(const QString& socketPath, const QString& path = "/events") {
        return DockerClient(socketPath)
            .stream(
                "GET", path, &receiver,
                [this](const QByteArray& line) {
                    // Or-ed in, so a single call on a wrong thread stays visible whatever thread
                    // the later calls use.
                    offMainThread |= QThread::currentThread() != qApp->thread();
                    lines.append(line);
                },
                [this](std::optional<Response> r, std::optional<DockerError> e) {
                    offMainThread |= QThread::currentThread() != qApp->thread();
                    ++ends;
                    response = std::move(r);
                    if (e) error = e->message();
                });
    }
    // Runs the event loop while it waits, because callbacks meant for the main thread can't be
    // delivered while that thread is blocked. Gives false if no end came within ten seconds.
    bool waitForEnd() {
        return QTest::qWaitFor([&] { return ends > 0; }, 10000);
    }
};

} // namespace

TEST(Stream, DeliversCompleteLinesOnTheReceiversThread) {
    // Holds back the server's second piece until the first line has been seen; otherwise both
    // could arrive in one read and the split object would go untested. Declared before the server,
    // whose handler uses it by reference, so it is destroyed after it.
    std::binary_semaphore firstSeen(0);
    ScriptedServer server([&](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(chunkedHead.toByteArray());
        // One piece: an object, a line feed and half of the next object.
        connection.sendChunk(R"({"a":1})"
                             "\n"
                             R"({"b")");
        firstSeen.acquire();
        // The carriage return stays part of its line; empty lines are skipped.
        connection.sendChunk(":2}\r\n\n\n");
        // No line feed follows, so only the end of the body can complete this line; it must still
        // be delivered.
        connection.sendChunk("tail without line feed");
        connection.send("0\r\n\r\n");
        connection.waitForClientClose(); // the last chunk alone must end the exchange
    });
    Recorder recorder;
    const auto stream = recorder.start(server.socketPath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.lines.isEmpty(); }, 10000));
    // A half object handed out early would show in the full list below as a line of its own.
    firstSeen.release();
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.lines, (QList<QByteArray>{R"({"a":1})", "{\"b\":2}\r", "tail without line feed"}));
    ASSERT_TRUE(recorder.response);
    EXPECT_EQ(recorder.response->status, 200);
    EXPECT_TRUE(recorder.response->body.isEmpty()) << "streamed pieces must not also be collected";
    EXPECT_FALSE(recorder.error);
    EXPECT_FALSE(recorder.offMainThread);
    ASSERT_TRUE(drainStream(stream));
    // Looked at again after the drain, when a late second end callback would have made it two.
    EXPECT_EQ(recorder.ends, 1);
}

// Each recording is sent as raw bytes, head and chunk sizes included, so the client parses what an
// engine really wrote. A recording of 2000 bytes would go out as 977, 977 and 46.
TEST(Stream, ReplaysRecordedEngineStreams) {
    for (const QString name : {"podman/events_stream.raw.http", "docker/pull_local_registry.raw.http"}) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray recorded = fixture(name);
        ASSERT_FALSE(recorded.isEmpty());
        ScriptedServer server([&](ScriptedConnection& connection) {
            connection.readRequest();
            // Odd-sized writes, so chunk boundaries fall anywhere within reads.
            for (qsizetype at = 0; at < recorded.size(); at += 977)
                connection.send(recorded.mid(at, 977));
        });
        Recorder recorder;
        recorder.start(server.socketPath());
        ASSERT_TRUE(recorder.waitForEnd());
        EXPECT_FALSE(recorder.error);
        // Without a minimum, a stream that delivered nothing would pass the loop below unchecked.
        ASSERT_GT(recorder.lines.size(), 3);
        for (QByteArray line : recorder.lines) {
            if (line.endsWith('\r')) line.chop(1); // Docker ends its pull lines with CR LF
            EXPECT_TRUE(line.startsWith('{') && line.endsWith('}')) << line.toStdString();
        }
    }
}

// An HTTP error is still an answer: it comes as a response with its status, not as a DockerError.
// Its body ends in line feeds, yet must be collected for errorMessage() instead of being handed
// out as lines.
TEST(Stream, ErrorStatusDeliversNoLines) {
    ScriptedServer server([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 39\r\n\r\n{\"message\":\"No such image: "
                        "busybox\"}\n\n");
    });
    Recorder recorder;
    recorder.start(server.socketPath(), "/images/create?fromImage=busybox");
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_TRUE(recorder.lines.isEmpty());
    ASSERT_TRUE(recorder.response);
    EXPECT_EQ(recorder.response->status, 404);
    EXPECT_EQ(recorder.response->errorMessage(), "No such image: busybox");
    EXPECT_FALSE(recorder.error);
}

TEST(Stream, ALineOneByteOverItsBoundEndsTheStreamWithAnError) {
    // Taken from the client, so both sides of the bound are tested: a line of exactly this length
    // is delivered, one byte more ends the stream. The line feed doesn't count towards the length.
    constexpr qsizetype lineMax = DockerClient::maxLineBytes;
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "the long line ends" : "the long line never ends");
        ScriptedServer server([&](ScriptedConnection& connection) {
            connection.readRequest();
            connection.send(chunkedHead.toByteArray());
            connection.sendChunk(QByteArray(lineMax, 'a') + "\n");
            // In the second round no line feed follows and the connection stays open, so the
            // client has to measure the unfinished line too; waiting for its end would mean
            // waiting until the test times out.
            connection.sendChunk(QByteArray(lineMax + 1, 'b') + (closed ? "\n" : ""));
            connection.waitForClientClose();
        });
        Recorder recorder;
        recorder.start(server.socketPath());
        ASSERT_TRUE(recorder.waitForEnd());
        ASSERT_EQ(recorder.lines.size(), 1);
        EXPECT_EQ(recorder.lines[0].size(), lineMax);
        // The 200 head had already arrived, but a failed exchange reports its error in place of
        // the response.
        EXPECT_FALSE(recorder.response);
        EXPECT_EQ(recorder.error.value_or(""), "Docker sent a stream line over 1 MiB");
    }
}

TEST(Stream, ReportsExchangeFailures) {
    ScriptedServer server([](ScriptedConnection& connection) {
        connection.readRequest();
        // Stops in the middle of a header name, so there is no complete head to make a response
        // from.
        connection.send("HTTP/1.1 200 OK\r\nTransfer-");
    });
    Recorder recorder;
    recorder.start(server.socketPath());
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_FALSE(recorder.response);
    EXPECT_EQ(recorder.error.value_or(""), "Docker closed the connection");

    // Nothing listens at this path. The failure to connect must arrive through the end callback
    // like any other, not as an exception from stream().
    Recorder nowhere;
    nowhere.start(server.socketPath() + ".gone");
    ASSERT_TRUE(nowhere.waitForEnd());
    EXPECT_EQ(nowhere.error.value_or(""), "Can't connect to Docker at " + server.socketPath() + ".gone");
}

// Cancelled before the exchange recorded its socket: it must notice right after connecting, send
// nothing and give up with "cancelled".
TEST(Stream, CancelBeforeTheSocketIsRecorded) {
    std::atomic<bool> sawBytes = false;
    ScriptedServer server(
        [&](ScriptedConnection& connection) { sawBytes = !connection.readRequest().isEmpty(); });
    // Handed straight to perform(), which runs on this thread and throws, so the cancel surely
    // comes before the connect. Through stream() the order would be left to chance.
    DockerStream stream;
    stream.cancel();
    try {
        DockerClient::perform(server.socketPath(), "GET", "/events", std::nullopt, std::nullopt, &stream,
                              [](const QByteArray&) { return true; });
        ADD_FAILURE() << "a cancelled stream must not run";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.message(), "cancelled");
    }
    EXPECT_EQ(stream.fd(), -1);
    // The connection was made and counts as a request, though an empty one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 10000));
    EXPECT_FALSE(sawBytes);
}

TEST(Stream, CancelWhileWaitingEndsWithinOneRead) {
    std::atomic<bool> clientClosed = false;
    ScriptedServer server([&](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(chunkedHead.toByteArray());
        connection.sendChunk("{\"status\":\"start\"}\n");
        // Waits longer than the test's own ten seconds, so that it is the cancel that ends the
        // stream and not the server giving up.
        clientClosed = connection.waitForClientClose(20000);
    });
    Recorder recorder;
    const auto stream = recorder.start(server.socketPath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.lines.isEmpty(); }, 10000));
    // The descriptor is recorded while the exchange runs and goes back to -1 once it is over;
    // cancel() relies on it to reach a worker blocked in a read.
    EXPECT_GE(stream->fd(), 0);
    stream->cancel();
    ASSERT_TRUE(recorder.waitForEnd());
    // What arrived so far, and no error: the user asked for the end.
    ASSERT_TRUE(recorder.response);
    EXPECT_EQ(recorder.response->status, 200);
    EXPECT_FALSE(recorder.error);
    EXPECT_EQ(stream->fd(), -1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clientClosed.load(); }, 10000));
}

TEST(Stream, CancelBeforeTheHeadEndsQuietly) {
    ScriptedServer server([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.waitForClientClose(20000); // never answers
    });
    Recorder recorder;
    const auto stream = recorder.start(server.socketPath());
    // Once the server has the request, the client can only be waiting for the head, which is the
    // moment this cancel is meant to hit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 10000));
    stream->cancel();
    ASSERT_TRUE(recorder.waitForEnd());
    // With no head there is no status to report, and a wanted end is no error, so the end callback
    // gets neither. Compare the cancel after the head, which still yields a response.
    EXPECT_FALSE(recorder.response);
    EXPECT_FALSE(recorder.error) << recorder.error->toStdString();

    // Cancelled right after the start, whichever side of the connect the cancel falls on.
    Recorder early;
    // The handle is dropped as soon as the cancel is made; the end must be reported all the same.
    early.start(server.socketPath())->cancel();
    ASSERT_TRUE(early.waitForEnd());
    EXPECT_FALSE(early.response);
    EXPECT_FALSE(early.error);
}

// After the end the descriptor number may belong to someone else; cancel must leave it alone.
TEST(Stream, CancelAfterTheEndTouchesNothing) {
    ScriptedServer server([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n");
    });
    Recorder recorder;
    const auto stream = recorder.start(server.socketPath());
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(stream->fd(), -1);

    int pair[2];
    // The system hands out the lowest free numbers, so a number the stream has just closed tends
    // to come back here. If cancel() still acted on it, the byte sent below would not get through.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0); // likely reuses the stream's number
    stream->cancel();
    EXPECT_TRUE(stream->isCancelled());
    char byte = 'x';
    // MSG_NOSIGNAL turns a broken pair into a failed expectation; without it SIGPIPE would kill
    // the whole test program.
    EXPECT_EQ(::send(pair[0], &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 1);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(recorder.ends, 1);
}

// A window that closes without cancelling must not leave a worker reading for nobody.
TEST(Stream, DestroyedReceiverEndsTheStream) {
    std::atomic<bool> clientClosed = false;
    ScriptedServer server([&](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(chunkedHead.toByteArray());
        connection.sendChunk("{}\n");
        clientClosed = connection.waitForClientClose(20000);
    });
    // Counts lines and ends together, so the final 1 stands for the single line and also proves
    // that no end was delivered. A plain int is enough because both callbacks run on the
    // receiver's thread.
    int calls = 0;
    auto* receiver = new QObject;
    const auto stream = DockerClient(server.socketPath())
                            .stream(
                                "GET", "/events", receiver, [&](const QByteArray&) { ++calls; },
                                [&](std::optional<Response>, std::optional<DockerError>) { ++calls; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 10000));
    // Deleted on its own thread while no callback is running. Nobody calls cancel(): the stream
    // has to notice by itself that its receiver is gone and close the connection.
    delete receiver;
    EXPECT_TRUE(QTest::qWaitFor([&] { return clientClosed.load(); }, 10000));
    // The worker must be finished before the count is read, or a late delivery could be missed.
    ASSERT_TRUE(drainStream(stream));
    EXPECT_EQ(calls, 1) << "nothing may be delivered to a receiver that is gone";
}

TEST(Stream, WithoutReceiverCallbacksRunOnTheWorker) {
    ScriptedServer server([](ScriptedConnection& connection) {
        connection.readRequest();
        // Neither a length nor chunks: the body lasts until the server closes the connection.
        connection.send("HTTP/1.1 200 OK\r\n\r\nline\n");
    });
    // Atomic, since the callbacks write on the worker while the main thread reads. Each call off
    // the main thread adds one.
    std::atomic<int> onWorker = 0;
    std::atomic<bool> ended = false;
    DockerClient(server.socketPath())
        .stream(
            "GET", "/events", nullptr,
            [&](const QByteArray&) { onWorker += QThread::currentThread() != qApp->thread(); },
            [&](std::optional<Response>, std::optional<DockerError>) {
                // Counted before the end is flagged: the test reads the count as soon as it sees
                // the flag.
                onWorker += QThread::currentThread() != qApp->thread();
                ended = true;
            });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.load(); }, 10000));
    // One line and one end, both on the worker.
    EXPECT_EQ(onWorker.load(), 2);
}
