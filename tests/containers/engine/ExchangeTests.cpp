// The HTTP/1.1 exchange against a scripted engine: what goes on the wire, how answers are framed,
// and the error texts users read.
#include "containers/engine/Dechunker.h"
#include "containers/engine/DockerClient.h"
#include "support/EngineTestSupport.h"
#include "support/ScriptedServer.h"

#include <QTemporaryDir>
#include <QThread>
#include <condition_variable>
#include <gtest/gtest.h>

using namespace tovra::engine;
using namespace tovra::test;
using Response = DockerClient::Response;

namespace {

// Stops before the blank line that ends a head, so that a case can add further headers or close it
// with "\r\n".
constexpr QByteArrayView fixedHead =
    " HTTP/1.1\r\nHost: docker\r\nUser-Agent: TovraContainers\r\nConnection: close\r\n";

// The temporary client lives until the whole expression ends, which is after await() has finished,
// so the request never outlives it. The timeout is in seconds.
Outcome<Response> exchange(const QString& socketPath, const QString& method, const QString& path,
                           std::optional<QByteArray> body = std::nullopt, double timeout = 5) {
    return await(DockerClient(socketPath).request(method, path, std::move(body), timeout));
}

} // namespace

TEST(Exchange, SendsByteExactRequestHeads) {
    struct Case {
        QString method, path;
        std::optional<QByteArray> body;
        QByteArray expected;
    };
    // Content-Length counts UTF-8 bytes: {"Image":"é"} has 13 characters, but é takes two bytes,
    // hence 14.
    const Case cases[] = {
        {"GET", "/_ping", std::nullopt, "GET /_ping" + fixedHead.toByteArray() + "\r\n"},
        // A bodiless POST still states its length: engines behind proxies otherwise wait for a body.
        {"POST", "/containers/abc/start", std::nullopt,
         "POST /containers/abc/start" + fixedHead.toByteArray() + "Content-Length: 0\r\n\r\n"},
        {"DELETE", "/containers/abc?force=1", std::nullopt,
         "DELETE /containers/abc?force=1" + fixedHead.toByteArray() + "\r\n"},
        {"POST", "/containers/create", QByteArray(R"({"Image":"é"})"),
         "POST /containers/create" + fixedHead.toByteArray() +
             "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n" + QByteArray(R"({"Image":"é"})")},
        // Only exactly "POST" gets the empty length.
        {"post", "/x", std::nullopt, "post /x" + fixedHead.toByteArray() + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        // A new server for each case, so requests() holds this case's request alone.
        ScriptedServer server([](ScriptedConnection& connection) {
            connection.readRequest();
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        const auto outcome = exchange(server.socketPath(), c.method, c.path, c.body);
        // The text after << is evaluated only when the assertion fails, which is the only time the
        // error may be dereferenced.
        ASSERT_TRUE(outcome.value) << outcome.error->toStdString();
        EXPECT_EQ(outcome.value->status, 200);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], c.expected);
    }
}

// How answers are framed. "held open" scripts keep the connection open after their last byte and
// wait for the client to close: a client that read once more than the framing allows would instead
// run into its receive timeout and fail.
TEST(Exchange, FramesResponses) {
    struct Case {
        const char* name;
        // Sent one after the other with a pause between them, so a case can choose where the
        // client's reads are split.
        QList<QByteArray> pieces;
        bool heldOpen;
        int status;
        QByteArray body;
        QString error; // when not empty, the exchange must fail with exactly this text
    };
    // In the mixed-case chunked answer, "5" announces hello and "6;x=y" announces the six bytes of
    // " world", its extension ignored. With two lengths, 100 and then 2, taking the first would
    // leave the client waiting for 98 more bytes on an open connection until it timed out. A
    // status that can't be read gives 0 and is not a failure at this level.
    const Case cases[] = {
        {"204 with length 0: no read after the head",
         {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
         true,
         204,
         "",
         ""},
        {"length 0 ends even a chunked answer",
         {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"},
         true,
         200,
         "",
         ""},
        {"length-delimited body in pieces",
         {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", " world"},
         true,
         200,
         "hello world",
         ""},
        {"no length, no chunking: read until the engine closes",
         {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nfirst ", "second"},
         false,
         200,
         "first second",
         ""},
        {"mixed-case names and values, another coding before chunked",
         {"HTTP/1.1 200 OK\r\nTRANSFER-Encoding: \t GZIP, Chunked \r\n\r\n5\r\nhello\r\n",
          "6;x=y\r\n world\r\n0\r\n\r\n"},
         true,
         200,
         "hello world",
         ""},
        {"mixed-case content length", {"HTTP/1.1 200 OK\r\nContent-LENGTH:2\r\n\r\nok"}, true, 200, "ok", ""},
        {"the later of two equal headers wins",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\ncontent-length: 2\r\n\r\nok"},
         true,
         200,
         "ok",
         ""},
        {"head marker split across reads",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\nok"},
         true,
         200,
         "ok",
         ""},
        {"body cut short by the engine is not an error",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"},
         false,
         200,
         "partial",
         ""},
        {"chunked body cut short",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
         false,
         200,
         "hel",
         ""},
        {"status line without a number", {"HTTP/1.1\r\n\r\n"}, false, 0, "", ""},
        {"status that is not a number", {"HTTP/1.1 OK fine\r\nContent-Length: 0\r\n\r\n"}, true, 0, "", ""},
        {"status with extra spaces",
         {"HTTP/1.1   404   Not Found\r\nContent-Length: 0\r\n\r\n"},
         true,
         404,
         "",
         ""},
        {"head cut off by the end of the stream",
         {"HTTP/1.1 200 OK\r\nContent-Le"},
         false,
         0,
         "",
         "Docker closed the connection"},
        {"no answer at all", {}, false, 0, "", "Docker closed the connection"},
        {"no answer within the receive timeout", {}, true, 0, "", "Docker didn't answer in time"},
        {"body stalls past the receive timeout",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         true,
         0,
         "",
         "Docker didn't answer in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](ScriptedConnection& connection) {
            connection.readRequest();
            for (const QByteArray& piece : c.pieces) {
                connection.send(piece);
                QThread::msleep(20); // usually a read of its own on the client side
            }
            // A script that returns here ends the connection, which is the end of body that the
            // read-until-close and cut-short cases need.
            if (c.heldOpen) connection.waitForClientClose();
        });
        // One second is the shortest whole-second timeout. It keeps the stalling cases quick and
        // is still far longer than the 20 ms pauses between pieces.
        const auto outcome = exchange(server.socketPath(), "GET", "/x", std::nullopt, 1);
        if (!c.error.isEmpty()) {
            // The fallback text turns an unexpected success into a readable mismatch, where
            // reading an empty optional would not.
            EXPECT_EQ(outcome.error.value_or("(no error)"), c.error);
            continue;
        }
        ASSERT_TRUE(outcome.value) << outcome.error->toStdString();
        EXPECT_EQ(outcome.value->status, c.status);
        EXPECT_EQ(outcome.value->body, c.body);
    }
}

// Each bound on what an engine sends, met exactly and then passed by one byte.
TEST(Exchange, AnswersOneByteOverABoundFailWithTheirOwnMessage) {
    // The bounds come from the code under test, but the cases also spell them out: 67108864 and
    // hexadecimal 4000000 are both 64 MiB, and the error texts name the sizes. A changed constant
    // needs those changed too.
    constexpr qsizetype headMax = DockerClient::maxHeadBytes;
    constexpr qsizetype bodyMax = qsizetype(DockerClient::maxBodyBytes);
    constexpr qsizetype sizeLineMax = Dechunker::maxSizeLineBytes;
    // A head of `size` bytes before its blank line, stating a two-byte body.
    const auto head = [](qsizetype size) {
        // The padding fills what the fixed start leaves. The start is 43 bytes, so a size of 65536
        // takes 65493 letters. The blank line and the body come on top and are not part of the
        // size.
        const QByteArray start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
        return start + QByteArray(size - start.size(), 'p') + "\r\n\r\nok";
    };
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunk whose size line is `size` bytes long, extensions included.
    const auto sizeLine = [&](qsizetype size) {
        // "2;" plus size - 2 letters makes exactly `size` bytes, not counting the line end: 4096
        // gives 4094 letters. The chunk itself is only "ok", so no other bound comes into play.
        return chunked + "2;" + QByteArray(size - 2, 'e') + "\r\nok\r\n0\r\n\r\n";
    };
    // Three answers below each hold a full copy, so with this one the test keeps at least 256 MiB
    // in memory.
    const QByteArray body(bodyMax, 'b');
    const QString headError = "Docker's answer has a head over 64 KiB";
    const QString bodyError = "Docker's answer is over 64 MiB";

    // "Head without its end" keeps headMax + 4 bytes: headMax + 1 of head and three of the four
    // bytes that end it. A head within the bound would have shown its complete end by then, so the
    // client must give up without waiting for more. The connection is held open, so a client that
    // did wait would report the timeout instead. The same holds for the stated length that is one
    // too many: it must fail on the header alone, before any body byte.
    const struct {
        const char* name;
        QByteArray answer;
        bool heldOpen;
        qsizetype bodySize; // when there is no error
        QString error;
    } cases[] = {
        {"head at the bound", head(headMax), true, 2, ""},
        {"head one byte over", head(headMax + 1), true, 0, headError},
        {"head without its end, one byte over", head(headMax + 1).first(headMax + 4), true, 0, headError},
        {"chunk-size line at the bound", sizeLine(sizeLineMax), true, 2, ""},
        {"chunk-size line one byte over", sizeLine(sizeLineMax + 1), true, 0,
         "Docker's answer has a chunk-size line over 4 KiB"},
        {"stated length at the bound", "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n" + body, true,
         bodyMax, ""},
        {"stated length one byte over, never sent", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n",
         true, 0, bodyError},
        {"body to the close one byte over", "HTTP/1.1 200 OK\r\n\r\n" + body + "b", false, 0, bodyError},
        {"chunked body one byte over", chunked + "4000000\r\n" + body + "\r\n1\r\nb\r\n0\r\n\r\n", true, 0,
         bodyError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](ScriptedConnection& connection) {
            connection.readRequest();
            connection.send(c.answer);
            if (c.heldOpen) connection.waitForClientClose();
        });
        // Longer than in the framing test, as up to 64 MiB have to pass through the socket.
        const auto outcome = exchange(server.socketPath(), "GET", "/x", std::nullopt, 5);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(outcome.error.value_or("(no error)"), c.error);
            continue;
        }
        ASSERT_TRUE(outcome.value) << outcome.error->toStdString();
        EXPECT_EQ(outcome.value->status, 200);
        // Only the size is compared, since a mismatch on the bodies would print megabytes.
        EXPECT_EQ(outcome.value->body.size(), c.bodySize);
    }
}

TEST(Exchange, WaitsWithoutLimitBelowOneSecond) {
    // 0.5 s has no whole second: no receive timeout at all, so an answer after 1.2 s still arrives.
    ScriptedServer server([](ScriptedConnection& connection) {
        connection.readRequest();
        // Chosen to be over a second: if 0.5 were rounded up to 1, the client would give up before
        // this answer.
        QThread::msleep(1200);
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
    });
    const auto outcome = exchange(server.socketPath(), "GET", "/_ping", std::nullopt, 0.5);
    ASSERT_TRUE(outcome.value) << outcome.error->toStdString();
    EXPECT_EQ(outcome.value->body, "OK");
}

TEST(Exchange, ReportsConnectionFailures) {
    QTemporaryDir dir;
    // Never created, so the path is valid but there is nothing to connect to.
    const QString missing = dir.filePath("nothing.sock");
    EXPECT_EQ(exchange(missing, "GET", "/_ping").error.value_or(""), "Can't connect to Docker at " + missing);

    // 103 bytes plus the terminator fit; one more byte does not, and nothing is attempted.
    auto pathOfLength = [&](int length) {
        // Pads the folder's path with one-byte letters up to `length`. This needs a temporary
        // folder whose path is shorter than that and plain ASCII, so that characters and bytes
        // agree.
        QString path = dir.path() + "/";
        return path + QString(length - path.size(), u'x');
    };
    // Nothing listens here either. Getting the connection error and not the length error shows
    // that a path of 103 bytes passed the length check.
    EXPECT_EQ(exchange(pathOfLength(103), "GET", "/_ping").error.value_or(""),
              "Can't connect to Docker at " + pathOfLength(103));
    EXPECT_EQ(exchange(pathOfLength(104), "GET", "/_ping").error.value_or(""), "Socket path too long");
    // The limit counts UTF-8 bytes, not characters: 51 two-byte letters + the folder exceed it.
    const QString wide = dir.path() + "/" + QString(104 - dir.path().size() - 1, u'é').left(60);
    // With a folder path of 20 bytes, for example, the name is cut to 60 letters: 81 characters in
    // all, which a count of characters would accept, but 141 bytes.
    EXPECT_EQ(exchange(wide, "GET", "/_ping").error.value_or(""), "Socket path too long");
}

TEST(Exchange, ErrorMessageComesFromTheBody) {
    struct Case {
        Response response;
        QString expected;
    };
    // The engine's own text is used only if the body is a JSON object whose "message" is a string.
    // A number, an array, plain text or an empty body falls back to the status, even when that is
    // 0.
    const Case cases[] = {
        {{404, R"({"message":"No such container: web"})"}, "No such container: web"},
        {{500, ""}, "Docker returned HTTP 500"},
        {{0, ""}, "Docker returned HTTP 0"},
        {{409, R"({"message":42})"}, "Docker returned HTTP 409"},
        {{404, R"(["message"])"}, "Docker returned HTTP 404"},
        {{404, "404 page not found\n"}, "Docker returned HTTP 404"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.response.errorMessage(), c.expected) << c.response.body.toStdString();
}

TEST(Exchange, GetChecksTheStatusAndDecodes) {
    struct Case {
        QByteArray answer;
        QString error; // empty: decoding succeeds
    };
    const QByteArray list = fixtureBody("docker/containers_json_all.http");
    // The first three failures stop at the status, and an unreadable status of 0 counts as one of
    // them. The last has a good status and fails in decoding, where the text also names the
    // position of the bad element.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(list.size()) + "\r\n\r\n" + list, ""},
        {fixture("docker/container_json_missing.http"), "No such container: nosuchcontainer"},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", "Docker returned HTTP 500"},
        {"HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "Docker returned HTTP 0"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n[1]",
         "Unexpected answer from Docker: a container is not an object (container 0)"},
    };
    for (const Case& c : cases) {
        ScriptedServer server([&](ScriptedConnection& connection) {
            connection.readRequest();
            connection.send(c.answer);
        });
        const auto outcome =
            await(DockerClient(server.socketPath()).get<QList<DockerContainer>>("/containers/json?all=1"));
        if (c.error.isEmpty()) {
            ASSERT_TRUE(outcome.value) << outcome.error->toStdString();
            // The number of containers in the recorded answer; it has to follow if that fixture is
            // replaced.
            EXPECT_EQ(outcome.value->size(), 5);
        } else {
            EXPECT_EQ(outcome.error.value_or(""), c.error);
        }
    }
}

// A refresh that brings the same bytes as the last one is not decoded again; any other bytes are, and
// a failing answer still fails whatever digest was given.
TEST(Exchange, GetIfChangedDecodesOnlyNewBytes) {
    const QByteArray one = R"([{"Id":"a","Status":"Up 1 second"}])";
    const QByteArray other = R"([{"Id":"a","Status":"Up 2 seconds"}])";
    // Shared with the server's handler without a lock. That works because fetch() sets it before
    // sending a request and waits for the answer before the next call can change it.
    QByteArray answer;
    ScriptedServer server([&](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(answer);
    });
    const DockerClient client(server.socketPath());
    // `known` is the digest from an earlier answer. The outcome has two layers: the outer value
    // says that the exchange succeeded, the inner one is there only if the body was decoded.
    const auto fetch = [&](const QByteArray& body, int status, const QByteArray& known) {
        answer = "HTTP/1.1 " + QByteArray::number(status) +
                 " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return await(client.getIfChanged<QList<DockerContainer>>("/containers/json?all=1", known));
    };

    const auto first = fetch(one, 200, {});
    ASSERT_TRUE(first.value) << first.error->toStdString();
    ASSERT_TRUE(first.value->value);
    EXPECT_EQ(first.value->value->first().status, "Up 1 second");
    EXPECT_FALSE(first.value->digest.isEmpty());

    // Success without a decoded value: the caller keeps what it has, and the digest comes back
    // unchanged for the next refresh.
    const auto same = fetch(one, 200, first.value->digest);
    ASSERT_TRUE(same.value) << same.error->toStdString();
    EXPECT_FALSE(same.value->value) << "the same bytes were decoded again";
    EXPECT_EQ(same.value->digest, first.value->digest);

    // Same length, status and container id as before, with only the status text different, so a
    // comparison of anything less than the bytes would miss it.
    const auto changed = fetch(other, 200, first.value->digest);
    ASSERT_TRUE(changed.value) << changed.error->toStdString();
    ASSERT_TRUE(changed.value->value);
    EXPECT_EQ(changed.value->value->first().status, "Up 2 seconds");
    EXPECT_NE(changed.value->digest, first.value->digest);

    // The digest belongs to a good answer, and the failing status is reported before it could
    // matter.
    EXPECT_EQ(fetch(R"({"message":"engine busy"})", 500, first.value->digest).error.value_or(""),
              "engine busy");
    // New bytes that can't be decoded are an error and must not pass for "unchanged".
    EXPECT_EQ(fetch("[1]", 200, first.value->digest).error.value_or(""),
              "Unexpected answer from Docker: a container is not an object (container 0)");
}

// The window polls statistics for every running container at once. None may wait for another: the
// engine here answers nobody until all of them are connected.
TEST(Exchange, RunsManyRequestsAtOnce) {
    constexpr int count = 100;
    std::mutex lock;
    std::condition_variable allHere;
    int arrived = 0;
    bool gaveUp = false;
    ScriptedServer server([&](ScriptedConnection& connection) {
        connection.readRequest();
        std::unique_lock guard(lock);
        ++arrived;
        allHere.notify_all();
        // Waiting releases the lock, which lets the other handlers count themselves in. If
        // requests queued behind one another, `arrived` would stay below 100, the first handler
        // would time out after 20 seconds and later ones would skip the wait.
        if (!gaveUp && !allHere.wait_for(guard, std::chrono::seconds(20), [&] { return arrived >= count; }))
            gaveUp = true; // answer the rest at once so that a failing run ends quickly
        // Read while the lock is still held, because other handlers write gaveUp. The lock is
        // released before sending so that one slow client doesn't hold up the rest.
        const QByteArray status = gaveUp ? "503" : "200";
        guard.unlock();
        connection.send("HTTP/1.1 " + status + " X\r\nContent-Length: 0\r\n\r\n");
    });
    const DockerClient client(server.socketPath());
    // QCoro tasks begin running when they are created, so all the requests are under way before
    // the first wait below. The 30-second timeout is longer than the server's 20, so a failing run
    // gets its 503 answers and not client timeouts. `client` is declared first and so outlives the
    // tasks.
    std::vector<QCoro::Task<Outcome<Response>>> tasks;
    for (int i = 0; i < count; ++i)
        tasks.push_back(tovra::test::detail::capture(
            client.request("GET", "/containers/" + QString::number(i) + "/stats", std::nullopt, 30)));
    int ok = 0;
    for (auto& task : tasks) {
        // Waiting in order costs nothing, as the event loop that runs here also moves the other
        // tasks forward.
        const auto outcome = QCoro::waitFor(task);
        // A 503 is still a completed exchange, so the status has to be checked as well for
        // requests that didn't overlap to be noticed.
        if (outcome.value && outcome.value->status == 200) ++ok;
    }
    EXPECT_EQ(ok, count);
}
