// The 3-second refresh of the container list against a scripted engine whose answer each case sets:
// the same bytes again leave the list and its rows as they are, while a new status phrase, a grown or
// shrunk list, and the same bytes after the engine came back all show.
#include "../engine/support/ScriptedServer.h"
#include "AwaitTask.h"
#include "TempDir.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "shared/ui/FlippedView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace tovra;
using namespace tovra::test;

namespace {

struct Listed {
    QString name, status;
};

QByteArray answer(const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Running containers (so they are listed with stopped ones hidden), each in the engine's own shape.
QByteArray listBody(const QList<Listed>& containers) {
    QJsonArray items;
    for (const Listed& c : containers)
        items.append(QJsonObject{{"Id", QString(c.name).leftJustified(64, u'0')},
                                 {"Names", QJsonArray{"/" + c.name}},
                                 {"Image", "busybox"},
                                 {"State", "running"},
                                 {"Status", c.status},
                                 {"Labels", QJsonObject{{"com.docker.compose.project", "shop"}}},
                                 {"Created", 1797412089}});
    return QJsonDocument(items).toJson(QJsonDocument::Compact);
}

// Answers the requests the window makes. The event stream stays open until the test drops it, which
// the window takes for the engine going away.
class ScriptedEngine {
public:
    void setList(const QList<Listed>& containers) {
        std::lock_guard guard(m_lock);
        m_list = listBody(containers);
    }
    int listings() const { return m_listings.load(); }
    void dropEvents() { m_dropEvents = true; }
    void keepEvents() { m_dropEvents = false; }
    QString socketPath() const { return m_server.socketPath(); }

private:
    void serve(ScriptedConnection& connection) {
        const QByteArray target = connection.readRequest().split(' ').value(1);
        if (target.startsWith("/_ping")) {
            connection.send("HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK");
        } else if (target.startsWith("/containers/json")) {
            QByteArray body;
            {
                std::lock_guard guard(m_lock);
                body = m_list;
            }
            ++m_listings;
            connection.send(answer(body));
        } else if (target.startsWith("/images/json")) {
            connection.send(answer("[]"));
        } else if (target.startsWith("/events")) {
            connection.send(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
            while (!m_dropEvents)
                if (connection.waitForClientClose(50)) return;
            connection.close();
        } else if (target.contains("/stats")) {
            connection.send(answer(
                R"({"cpu_stats":{"cpu_usage":{"total_usage":2},"system_cpu_usage":10,"online_cpus":2},)"
                R"("precpu_stats":{"cpu_usage":{"total_usage":1},"system_cpu_usage":5},)"
                R"("memory_stats":{"usage":52300000,"limit":2000000000}})"));
        } else {
            connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
    }

    mutable std::mutex m_lock;
    QByteArray m_list = "[]";
    std::atomic<int> m_listings{0};
    std::atomic<bool> m_dropEvents{false};
    ScriptedServer m_server{[this](ScriptedConnection& connection) { serve(connection); }};
};

class ListRefresh : public ::testing::Test {
protected:
    void TearDown() override {
        controller.reset();
        // The event stream's worker sees the close and ends before the engine goes.
        engine.dropEvents();
    }

    // A shown window that connected and listed `containers`.
    void open(const QList<Listed>& containers) {
        engine.setList(containers);
        controller = std::make_unique<ContainersApp>(Tab::containers);
        controller->view()->resize(1000, 700);
        controller->view()->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownNames().size() == containers.size(); }, 15000));
    }

    // One refresh as the timer runs it, to its end; the engine must have been asked. (The window's own
    // timer may start a newer one meanwhile, which then applies the answer: checks of a change wait.)
    void refresh() {
        const int before = engine.listings();
        awaitTask(controller->reload(false));
        ASSERT_GT(engine.listings(), before);
    }

    QStringList shownNames() const {
        QStringList names;
        const RowList& rows = controller->rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry)
            if (rows.entries()[entry].kind == RowModel::Row::Kind::container)
                names << rows.containerAt(entry).name();
        return names;
    }

    // The status phrase the row of a container shows.
    QString shownStatus(const QString& name) const {
        RowList& rows = controller->rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry)
            if (rows.entries()[entry].kind == RowModel::Row::Kind::container &&
                rows.containerAt(entry).name() == name)
                if (auto* row = qobject_cast<ContainerRowView*>(rows.rowView(entry)))
                    return row->column(0).text;
        return "(no row)";
    }

    ScriptedEngine engine;
    ScopedEnv host{"DOCKER_HOST", ("unix://" + engine.socketPath()).toUtf8()};
    std::unique_ptr<ContainersApp> controller;
};

} // namespace

TEST_F(ListRefresh, SameAnswerKeepsTheListAndItsRows) {
    open({{"web", "Up 1 second"}, {"db", "Up 1 second"}, {"cache", "Up 1 second"}});
    const auto* list = controller->containers().constData();
    const auto* plan = controller->rowList().entries().constData();
    const QList<int> live = controller->rowList().liveEntries();
    QList<QWidget*> widgets;
    for (int entry : live)
        widgets << controller->rowList().liveView(entry);

    refresh();
    EXPECT_EQ(controller->containers().constData(), list) << "the same answer was decoded again";
    EXPECT_EQ(controller->rowList().entries().constData(), plan) << "the rows were rebuilt";
    ASSERT_EQ(controller->rowList().liveEntries(), live);
    for (int i = 0; i < live.size(); ++i)
        EXPECT_EQ(controller->rowList().liveView(live[i]), widgets[i]);
    EXPECT_EQ(shownStatus("db"), "Up 1 second");
}

TEST_F(ListRefresh, NewStatusPhraseIsRewrittenInPlace) {
    open({{"web", "Up 1 second"}, {"db", "Up 1 second"}});
    const auto* plan = controller->rowList().entries().constData();
    engine.setList({{"web", "Up 1 second"}, {"db", "Up 2 seconds"}});
    refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownStatus("db") == "Up 2 seconds"; }, 5000))
        << shownStatus("db").toStdString();
    EXPECT_EQ(shownStatus("web"), "Up 1 second");
    EXPECT_EQ(controller->rowList().entries().constData(), plan) << "a status phrase alone rebuilt the rows";
    // And the phrase after that, now that the last answer is the one with "2 seconds".
    engine.setList({{"web", "Up 1 second"}, {"db", "Up 3 seconds"}});
    refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownStatus("db") == "Up 3 seconds"; }, 5000))
        << shownStatus("db").toStdString();
}

TEST_F(ListRefresh, GrownAndShrunkListsShowTheirRows) {
    struct Step {
        const char* what;
        QList<Listed> list;
        QStringList shown; // sorted by name within the project
    };
    const Step steps[] = {
        {"one more",
         {{"web", "Up 1 second"}, {"db", "Up 1 second"}, {"api", "Up 1 second"}},
         {"api", "db", "web"}},
        {"the same again",
         {{"web", "Up 1 second"}, {"db", "Up 1 second"}, {"api", "Up 1 second"}},
         {"api", "db", "web"}},
        {"one gone", {{"web", "Up 1 second"}, {"api", "Up 1 second"}}, {"api", "web"}},
        {"all gone", {}, {}},
        {"back", {{"db", "Up 9 seconds"}}, {"db"}},
    };
    open({{"web", "Up 1 second"}, {"db", "Up 1 second"}});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        engine.setList(step.list);
        refresh();
        EXPECT_TRUE(QTest::qWaitFor([&] { return shownNames() == step.shown; }, 5000))
            << shownNames().join(", ").toStdString();
        EXPECT_EQ(controller->containers().size(), step.list.size());
    }
    EXPECT_EQ(shownStatus("db"), "Up 9 seconds");
}

// The window empties its list when the engine goes; the engine's first answer after it came back is
// the same bytes as its last one before, and must still be shown.
TEST_F(ListRefresh, SameAnswerAfterTheEngineCameBackIsShown) {
    open({{"web", "Up 1 second"}, {"db", "Up 1 second"}});
    engine.dropEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->connection().isConnected(); }, 10000));
    EXPECT_TRUE(controller->rowList().isEmpty());
    engine.keepEvents();
    // The window's timer tries again every three seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownNames().size() == 2; }, 15000))
        << "rows after reconnecting: " << shownNames().join(", ").toStdString();
    EXPECT_EQ(shownNames(), (QStringList{"db", "web"}));
}
