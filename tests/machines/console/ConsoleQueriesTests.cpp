// The terminal queries the guest sends and the answers each window's terminal types back: the
// replay carries none, and a live query's answer reaches the guest from one window only.
#include "ConsolePeer.h"
#include "FakeBackend.h"
#include "machines/console/ConsoleServer.h"
#include "machines/console/TerminalQueries.h"
#include "machines/runtime/VMInstance.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tovra::machines;
using namespace tovra::machines::test;

namespace {

// The seed's console script asks this at every prompt.
const QByteArray sizeQuery = "\x1b[18t";

TEST(TerminalQueries, QueriesLeaveTheOutputAndAnswersTheInputEverythingElseStays) {
    const struct {
        const char* bytes;
        const char* withoutQueries;
        const char* withoutAnswers;
    } cases[] = {
        // Nobody types a query: in input, one reads as an answer.
        {"$ \x1b[18t", "$ ", "$ "},
        {"\x1b[8;24;80t", "\x1b[8;24;80t", ""},             // the size, as answered
        {"a\x1b[6nb\x1b[24;80Rc", "ab\x1b[24;80Rc", "abc"}, // cursor position
        {"\x1b[c\x1b[>c\x1b[?62;22c\x1b[>1;10;0c", "\x1b[?62;22c\x1b[>1;10;0c", "\x1b[c"},
        {"\x1b]11;?\x07\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\", "\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\", ""},
        {"\x1bP$qm\x1b\\\x1bP1$r0m\x1b\\", "\x1bP1$r0m\x1b\\", ""},
        {"\x1b[?2004$p\x1b[?2004;2$y", "\x1b[?2004;2$y", "\x1b[?2004$p"},
        // Colours, cursor movement, keys and a title change are neither.
        {"\x1b[1;31mred\x1b[0m\x1b[2J\x1b[H", "\x1b[1;31mred\x1b[0m\x1b[2J\x1b[H",
         "\x1b[1;31mred\x1b[0m\x1b[2J\x1b[H"},
        {"\x1b[A\x1b[1;5C\x1b[15~\x1bOP\x1b", "\x1b[A\x1b[1;5C\x1b[15~\x1bOP\x1b",
         "\x1b[A\x1b[1;5C\x1b[15~\x1bOP\x1b"},
        {"\x1b[22t\x1b[8;24;80t", "\x1b[22t\x1b[8;24;80t", ""}, // push title: not a query
        // Cut short: passed as it is.
        {"\x1b[18", "\x1b[18", "\x1b[18"},
        {"\x1b]11;?", "\x1b]11;?", "\x1b]11;?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QByteArray(c.bytes).toPercentEncoding().toStdString());
        EXPECT_EQ(TerminalQueries::withoutQueries(c.bytes), QByteArray(c.withoutQueries));
        EXPECT_EQ(TerminalQueries::withoutAnswers(c.bytes), QByteArray(c.withoutAnswers));
    }
}

VMConfig record() {
    VMConfig config;
    config.id = QStringLiteral("dev-box");
    config.name = QStringLiteral("Dev Box");
    config.cpus = 1;
    config.memoryMB = 512;
    config.diskGB = 4;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.image = QStringLiteral("debian-13");
    config.user = QStringLiteral("dev");
    return config;
}

// A window's terminal: answers every size query it receives with its own size, as a real one does.
class Terminal {
public:
    Terminal(const QString& path, int rows, int columns)
        : m_peer(path),
          m_answer("\x1b[8;" + QByteArray::number(rows) + ';' + QByteArray::number(columns) + 't') {}

    const QByteArray& answer() const { return m_answer; }
    ConsolePeer& peer() { return m_peer; }
    int answered() const { return m_answered; }
    // Takes what arrived and answers each query in it.
    void serve() {
        m_peer.pump();
        const QByteArray received = m_peer.received();
        for (qsizetype at = received.indexOf(sizeQuery, m_seen); at >= 0;
             at = received.indexOf(sizeQuery, at + 1)) {
            m_peer.send(m_answer);
            ++m_answered;
        }
        m_seen = std::max<qsizetype>(m_seen, received.size() - sizeQuery.size() + 1);
    }
    void type(const QByteArray& keys) { m_peer.send(keys); }

private:
    ConsolePeer m_peer;
    QByteArray m_answer;
    qsizetype m_seen = 0;
    int m_answered = 0;
};

struct QueryFixture : ::testing::Test {
    QueryFixture() {
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        ConsoleServer::setSocketFolderForTesting(folder.path());
        FakeBehaviour manual;
        manual.autoStart = false;
        // The console script reads the answer with the terminal's echo off.
        manual.echo = false;
        backends.behaviour = manual;
        vm = std::make_shared<VMInstance>(record(), backends.factory());
        vm->start();
        backends.last(vm->config().id)->completeStart();
        server = ConsoleServer::server(vm);
    }
    ~QueryFixture() override { ConsoleServer::setSocketFolderForTesting({}); }

    FakeBackend* guest() const { return backends.last(vm->config().id); }
    std::unique_ptr<Terminal> open(int rows, int columns) {
        const int before = server->clientCount();
        auto terminal = std::make_unique<Terminal>(server->path(), rows, columns);
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->clientCount() > before; }, 10000));
        return terminal;
    }
    // Serves the terminals until the guest has been typed `expected` (and a moment more, for
    // anything that should not come), then says what it was typed.
    QByteArray typedAfter(std::initializer_list<Terminal*> terminals, const QByteArray& expected) {
        (void)QTest::qWaitFor(
            [&] {
                for (Terminal* terminal : terminals)
                    terminal->serve();
                return guest()->written.size() >= expected.size();
            },
            10000);
        QTest::qWait(100);
        for (Terminal* terminal : terminals) {
            terminal->serve();
            terminal->peer().waitUntilRead();
        }
        QTest::qWait(50);
        return guest()->written;
    }

    QTemporaryDir folder;
    FakeBackends backends;
    std::shared_ptr<VMInstance> vm;
    ConsoleServer* server = nullptr;
};

// Reopening a console put ";22;71t;22;71t" in front of the prompt: each query in the replay was
// answered again, and the answers went to the guest as typing.
TEST_F(QueryFixture, AReopenedConsoleAnswersNoQueryOfTheReplay) {
    ASSERT_TRUE(server);
    auto first = open(22, 71);
    for (int prompt = 0; prompt < 2; ++prompt) {
        guest()->print("dev@dev-box:~$ " + sizeQuery);
        EXPECT_EQ(typedAfter({first.get()}, first->answer().repeated(prompt + 1)),
                  first->answer().repeated(prompt + 1));
    }
    const QByteArray answers = first->answer().repeated(2);
    first.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->clientCount() == 0; }, 10000));

    auto again = open(22, 71);
    const QByteArray replay = "dev@dev-box:~$ dev@dev-box:~$ ";
    ASSERT_TRUE(again->peer().waitForSize(replay.size()));
    EXPECT_EQ(again->peer().received(), replay);
    again->type("ls\r");
    EXPECT_EQ(typedAfter({again.get()}, answers + "ls\r"), answers + "ls\r");
    EXPECT_EQ(again->answered(), 0);
}

// With two windows open, the second's answer went in front of the next command typed in the first.
TEST_F(QueryFixture, ALiveQueryIsAnsweredByTheWindowTypedIntoLastElseTheNewest) {
    ASSERT_TRUE(server);
    auto first = open(24, 80);
    auto second = open(40, 120);
    QByteArray expected;

    // Nobody has typed: the newest window answers.
    guest()->print(sizeQuery);
    expected += second->answer();
    EXPECT_EQ(typedAfter({first.get(), second.get()}, expected), expected);
    EXPECT_EQ(first->answered(), 1) << "both terminals answer; one answer goes on";

    // Typing into the first makes it the one that answers; what the second types still goes in.
    first->type("echo hi\r");
    expected += "echo hi\r";
    EXPECT_EQ(typedAfter({first.get(), second.get()}, expected), expected);
    guest()->print("hi\r\n$ " + sizeQuery);
    expected += first->answer();
    EXPECT_EQ(typedAfter({first.get(), second.get()}, expected), expected);
    first->type("ls\r");
    expected += "ls\r";
    EXPECT_EQ(typedAfter({first.get(), second.get()}, expected), expected);

    second->type("pwd\r");
    expected += "pwd\r";
    EXPECT_EQ(typedAfter({first.get(), second.get()}, expected), expected);
    guest()->print("/home/dev\r\n$ " + sizeQuery);
    expected += second->answer();
    EXPECT_EQ(typedAfter({first.get(), second.get()}, expected), expected);

    // The one typed into leaves: the newest left answers.
    second.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->clientCount() == 1; }, 10000));
    guest()->print(sizeQuery);
    expected += first->answer();
    EXPECT_EQ(typedAfter({first.get()}, expected), expected);
}

} // namespace
