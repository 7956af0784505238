// Kept-alive connections (a client bound to a tunnel's socket): GETs share one connection, anything
// else gets its own, a connection the engine closed meanwhile costs a fresh one and no failure, and a
// connection is never used again unless its answer was read to its very end.
#include "containers/engine/DockerClient.h"
#include "support/EngineTestSupport.h"
#include "support/ScriptedServer.h"

#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

using namespace tovra::engine;
using namespace tovra::test;
using Response = DockerClient::Response;

namespace {

Outcome<Response> get(const DockerClient& client, const QString& path) {
    return await(client.request("GET", path, std::nullopt, 5));
}

// Answers by path: /length with a Content-Length body, /chunked in chunks, /empty with 204.
void answer(ScriptedConnection& connection, const QByteArray& request) {
    if (request.startsWith("GET /length")) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    } else if (request.startsWith("GET /chunked")) {
        connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        connection.sendChunk("[1]");
        connection.send("0\r\n\r\n");
    } else if (request.startsWith("GET /empty")) {
        connection.send("HTTP/1.1 204 No Content\r\n\r\n");
    } else {
        connection.send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST(KeepAlive, GetsShareOneConnectionOtherMethodsGetTheirOwn) {
    // Each connection takes four GETs (or one other request) and then ends.
    ScriptedServer server([](ScriptedConnection& connection) {
        for (int i = 0; i < 4; ++i) {
            const QByteArray request = connection.readRequest();
            if (request.isEmpty()) return;
            answer(connection, request);
            if (!request.startsWith("GET ")) return;
        }
    });
    const DockerClient client(server.socketPath(), DockerClient::Reuse::keepAlive);
    const QString paths[] = {"/length", "/chunked", "/empty", "/length"};
    const QByteArray bodies[] = {"ok", "[1]", "", "ok"};
    for (int i = 0; i < 4; ++i) {
        const auto outcome = get(client, paths[i]);
        ASSERT_TRUE(outcome.value) << paths[i].toStdString() << ": " << outcome.error->toStdString();
        EXPECT_EQ(outcome.value->body, bodies[i]);
    }
    EXPECT_EQ(server.connections(), 1);
    const auto posted = await(client.request("POST", "/containers/x/start", std::nullopt, 5));
    ASSERT_TRUE(posted.value) << posted.error->toStdString();
    EXPECT_EQ(posted.value->status, 201);
    EXPECT_EQ(server.connections(), 2);

    const std::vector<QByteArray> requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(requests[i].contains("Connection: close")) << requests[i].toStdString();
    EXPECT_TRUE(requests[4].contains("Connection: close"));

    // A client left as it was closes every connection after its exchange.
    const DockerClient plain(server.socketPath());
    ASSERT_TRUE(get(plain, "/length").value);
    ASSERT_GE(server.requests().size(), 6u);
    EXPECT_TRUE(server.requests()[5].contains("Connection: close"));
}

TEST(KeepAlive, AConnectionTheEngineClosedIsReplacedWithoutAFailure) {
    // The first connection answers once, then ends on the next request without a word (an engine
    // that gave up on the idle connection just as it was used again); later ones answer.
    std::atomic<int> seen{0};
    ScriptedServer server([&](ScriptedConnection& connection) {
        const bool first = seen++ == 0;
        answer(connection, connection.readRequest());
        if (first) connection.readRequest();
    });
    const DockerClient client(server.socketPath(), DockerClient::Reuse::keepAlive);
    ASSERT_TRUE(get(client, "/length").value);
    const auto again = get(client, "/length");
    ASSERT_TRUE(again.value) << again.error->toStdString();
    EXPECT_EQ(again.value->body, "ok");
    EXPECT_EQ(server.connections(), 2);
    // That one ended after its answer: the next GET costs a fresh connection too.
    const auto third = get(client, "/length");
    ASSERT_TRUE(third.value) << third.error->toStdString();
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(KeepAlive, AnAnswerNotReadToItsEndIsNotUsedAgain) {
    struct Case {
        const char* name;
        QByteArray answer;
    };
    const Case cases[] = {
        {"the engine asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
        {"trailers after the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: y\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Waits for the client to close its side: one that kept the connection would leave it open.
        std::atomic<bool> closedByClient{false};
        ScriptedServer server([&](ScriptedConnection& connection) {
            if (connection.readRequest().isEmpty()) return;
            connection.send(c.answer);
            closedByClient = connection.waitForClientClose(5000);
        });
        const DockerClient client(server.socketPath(), DockerClient::Reuse::keepAlive);
        const auto outcome = get(client, "/x");
        ASSERT_TRUE(outcome.value) << outcome.error->toStdString();
        EXPECT_EQ(outcome.value->body, "ok");
        EXPECT_TRUE(QTest::qWaitFor([&] { return closedByClient.load(); }, 5000));
    }
}

} // namespace
