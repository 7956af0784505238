// The log window against a scripted engine whose log is known: the oldest lines go past the window's
// bound and the status line says so; Load earlier asks for the lines before the earliest held and
// puts the page in front; an engine's refusal shows as the status, not as lines.
#include "../engine/support/ScriptedServer.h"
#include "containers/window/logs/LogWindow.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>
#include <mutex>

using namespace tovra;
using namespace tovra::test;

namespace {

QByteArray frame(int stream, const QByteArray& bytes) {
    QByteArray header(8, '\0');
    header[0] = char(stream);
    const quint32 n = quint32(bytes.size());
    header[4] = char(n >> 24);
    header[5] = char(n >> 16);
    header[6] = char(n >> 8);
    header[7] = char(n);
    return header + bytes;
}

// Line n of the log: at second 1000 + n, on standard error when n is a multiple of 5.
QByteArray logLines(int from, int to) {
    QByteArray body;
    for (int n = from; n <= to; ++n)
        body += frame(n % 5 == 0 ? 2 : 1, "2026-12-16T09:" + QByteArray::number(10 + n / 60) + ":" +
                                              QByteArray::number(n % 60).rightJustified(2, '0') +
                                              ".000000000Z line " + QByteArray::number(n) + "\n");
    return body;
}

class ScriptedLog {
public:
    // The follow answers lines 101–150 and stays open; a request with "until" answers lines 1–100.
    std::vector<QByteArray> targets() const {
        std::lock_guard guard(m_lock);
        return m_targets;
    }
    QString socketPath() const { return m_server.socketPath(); }
    bool refuse = false;

private:
    void serve(ScriptedConnection& connection) {
        const QByteArray target = connection.readRequest().split(' ').value(1);
        {
            std::lock_guard guard(m_lock);
            m_targets.push_back(target);
        }
        if (refuse) {
            const QByteArray body = R"({"message":"No such container: web"})";
            connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: " + QByteArray::number(body.size()) +
                            "\r\n\r\n" + body);
            return;
        }
        if (target.endsWith("/json")) {
            const QByteArray body = R"({"Id":"web","Config":{"Tty":false}})";
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                            "\r\n\r\n" + body);
            return;
        }
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: "
                        "application/vnd.docker.raw-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        if (target.contains("until=")) {
            connection.sendChunk(logLines(1, 100));
            connection.send("0\r\n\r\n");
            connection.close();
            return;
        }
        connection.sendChunk(logLines(101, 150));
        connection.waitForClientClose(20000);
    }

    mutable std::mutex m_lock;
    std::vector<QByteArray> m_targets;
    ScriptedServer m_server{[this](ScriptedConnection& connection) { serve(connection); }};
};

QStringList shownTexts(const LogWindow& window) {
    QStringList lines;
    for (qsizetype i = 0; i < window.buffer().size(); ++i)
        lines << window.buffer().at(i).text.plain;
    return lines;
}

QStringList numbered(int from, int to) {
    QStringList lines;
    for (int n = from; n <= to; ++n)
        lines << "line " + QString::number(n);
    return lines;
}

TEST(LogWindowBounds, OldestGoAndTheStatusSaysSo) {
    ScriptedLog engine;
    auto client = std::make_shared<engine::DockerClient>(engine.socketPath());
    LogWindow window(client, {{"web", {}}}, "web \u2014 log", nullptr, LogBuffer(30));
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.buffer().droppedCount() == 20; }, 10000));
    EXPECT_EQ(shownTexts(window), numbered(121, 150));
    // The view holds what the buffer holds, line for line, standard error marked.
    ASSERT_EQ(window.view()->document()->blockCount(), 30);
    EXPECT_EQ(window.view()->document()->firstBlock().text(), "  line 121");
    EXPECT_EQ(window.view()->document()->findBlockByNumber(4).text(), LogWindow::errorMark() + "line 125");
    EXPECT_TRUE(window.statusLabel()->text().contains("the oldest 20 dropped to stay within 30 lines"))
        << window.statusLabel()->text().toStdString();
    // Full: no earlier page fits.
    EXPECT_FALSE(window.loadEarlierButton()->isEnabled());
    // The engine was asked as the window asks: the container's terminal, then its last 1 000 lines
    // with timestamps, following.
    const std::vector<QByteArray> asked = engine.targets();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "/containers/web/json");
    EXPECT_EQ(asked[1], "/containers/web/logs?stdout=1&stderr=1&timestamps=1&follow=1&tail=1000");
}

TEST(LogWindowBounds, AFullViewOfTwoContainersShowsWhatItHolds) {
    // Both answer the same log: once the first has filled the bound, the second's early lines are
    // older than everything held and go at once; the view must not show them either.
    ScriptedLog engine;
    auto client = std::make_shared<engine::DockerClient>(engine.socketPath());
    LogWindow window(client, {{"web", "web"}, {"db", "db"}}, "shop \u2014 logs", nullptr, LogBuffer(30));
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.buffer().droppedCount() == 70; }, 10000));
    ASSERT_EQ(window.view()->document()->blockCount(), window.buffer().size());
    for (qsizetype i = 0; i < window.buffer().size(); ++i)
        EXPECT_EQ(window.view()->document()->findBlockByNumber(int(i)).text(), window.shownLine(i)) << i;
    EXPECT_EQ(window.buffer().at(0).text.plain, "line 136");
}

TEST(LogWindowBounds, LoadEarlierPutsThePageBeforeTheEarliestLine) {
    ScriptedLog engine;
    auto client = std::make_shared<engine::DockerClient>(engine.socketPath());
    LogWindow window(client, {{"web", {}}}, "web \u2014 log");
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.buffer().size() == 50; }, 10000));
    ASSERT_TRUE(window.loadEarlierButton()->isEnabled());
    QTest::mouseClick(window.loadEarlierButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.buffer().size() == 150; }, 10000));
    EXPECT_EQ(shownTexts(window), numbered(1, 150));
    EXPECT_EQ(window.view()->document()->blockCount(), 150);
    EXPECT_EQ(window.view()->document()->firstBlock().text(), "  line 1");
    // Up to the earliest line held (09:11:41 is line 101), the whole log read for the last page.
    const std::vector<QByteArray> asked = engine.targets();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const QByteArray& t) {
        return t == "/containers/web/logs?stdout=1&stderr=1&timestamps=1&until=1797412301.000000000";
    })) << asked.back().toStdString();
}

TEST(LogWindowBounds, ARefusalIsTheStatusNotALine) {
    ScriptedLog engine;
    engine.refuse = true;
    LogWindow window(std::make_shared<engine::DockerClient>(engine.socketPath()), {{"web", {}}},
                     "web \u2014 log");
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.allEnded(); }, 10000));
    EXPECT_EQ(window.buffer().size(), 0);
    EXPECT_TRUE(window.statusLabel()->text().contains("No such container: web"))
        << window.statusLabel()->text().toStdString();
}

} // namespace
