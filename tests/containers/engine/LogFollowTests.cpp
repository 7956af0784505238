// A log followed from a scripted engine that writes far faster than its owner takes the lines: the
// reader waits once a bounded number of lines is on its way to the owner, so a flooding container
// fills the engine's socket, not this program's memory, and every line still arrives, in order.
#include "containers/engine/DockerClient.h"
#include "containers/engine/LogFollow.h"
#include "support/ScriptedServer.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

using namespace tovra::engine;
using tovra::test::ScriptedConnection;
using tovra::test::ScriptedServer;

namespace {

constexpr QByteArrayView chunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(LogFollow, AFloodWaitsForItsOwnerInsteadOfPilingUpAndLosesNoLine) {
    constexpr int total = 200000;
    std::atomic_int sent{0};
    ScriptedServer server([&](ScriptedConnection& connection) {
        const QByteArray request = connection.readRequest();
        connection.send(chunkedHead.toByteArray());
        if (request.contains("/json ")) {
            // A container with a terminal: its log is the raw stream, one line a line feed.
            connection.sendChunk(R"({"Config":{"Tty":true}})");
            connection.send("0\r\n\r\n");
            return;
        }
        for (int line = 0; line < total; line += 1000) {
            QByteArray piece;
            for (int i = line; i < line + 1000; ++i)
                piece += "2027-01-04T12:00:00.000000000Z line " + QByteArray::number(i) + "\n";
            connection.sendChunk(piece);
            sent = line + 1000;
        }
        connection.send("0\r\n\r\n");
    });
    LogFollow::Request request;
    request.containerId = QStringLiteral("c1");
    request.tail = 0;
    LogFollow follow(std::make_shared<DockerClient>(server.socketPath()), request);
    QList<QByteArray> received;
    bool ended = false;
    QObject::connect(&follow, &LogFollow::linesArrived, [&](const QList<LogLine>& lines) {
        for (const LogLine& line : lines)
            received << line.text;
    });
    QObject::connect(&follow, &LogFollow::ended, [&](const std::optional<QString>& error) {
        EXPECT_FALSE(error) << error->toStdString();
        ended = true;
    });
    follow.start();

    // The owner is busy for a second and takes nothing meanwhile: the engine may have sent a good part
    // of the log by now, but what waits for the owner stays within the bound (one batch over at most).
    QThread::msleep(1000);
    QCoreApplication::sendPostedEvents();
    EXPECT_LE(received.size(), LogFollow::inFlightLimit + 1000) << "sent " << sent.load();
    EXPECT_LT(sent.load(), total) << "the reader never waited";

    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 60000)) << received.size();
    ASSERT_EQ(received.size(), total);
    for (int i : {0, 1, total / 2, total - 1})
        EXPECT_EQ(received[i], "line " + QByteArray::number(i)) << i;
}

} // namespace
