// A whole compose project driven from its header against real engines (Podman; Docker where it
// runs): containers made with compose's labels but without compose, clicked from the shown window,
// the order read back from the engine's own event stream.
#include "EngineCommands.h"
#include "RealEngine.h"
#include "TempDir.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/ProjectActions.h"
#include "containers/window/RowList.h"
#include "shared/ui/ElidedLabel.h"
#include "shared/ui/FlippedView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

using namespace tovra;
using namespace tovra::test;
namespace Engine = tovra::test::EngineCommands;

namespace {

// Drives the project's header like a user would and then asks the engine, not the window, what
// happened. A test calls useEngine() first, because it sets the socket the helpers talk to, then
// makes containers with create(), then calls open(). Clicks run asynchronously from there, so the
// tests wait on idle() before they compare states or events.
class ProjectOnEngine : public ::testing::TestWithParam<QString> {
protected:
    // The window is destroyed first, so it does not react to the cleanup. An empty socket means
    // the engine never came up and there is nothing to remove. Containers go before networks and
    // volumes, since an engine may refuse to drop one that a container still uses. Exit codes are
    // ignored because a test may already have removed some of these.
    void TearDown() override {
        controller.reset();
        if (socket.isEmpty()) return;
        for (const QString& name : std::as_const(containers))
            Engine::cli(socket, {"rm", "-f", name});
        for (const QString& name : std::as_const(networks))
            Engine::cli(socket, {"network", "rm", name});
        for (const QString& name : std::as_const(volumes))
            Engine::cli(socket, {"volume", "rm", "-f", name});
    }

    // Returns false in two cases that USE_ENGINE tells apart by skipReason: it is filled when the
    // engine cannot run here, and stays empty when the engine should have run but did not, which
    // the EXPECT has then recorded as a failure.
    bool useEngine() {
        use = std::make_unique<EngineUse>(GetParam());
        if (use->start().outcome == RealEngine::Outcome::unavailable) {
            skipReason = GetParam() + " cannot run on this machine: " + use->start().message;
            return false;
        }
        EXPECT_TRUE(use->isRunning()) << use->start().message.toStdString();
        socket = use->socketPath();
        // Must be set before open() constructs the window, which finds its engine through this
        // variable.
        host = std::make_unique<ScopedEnv>("DOCKER_HOST", ("unix://" + socket).toUtf8());
        return use->isRunning();
    }

    // A container of the project made (not started) through the engine, labelled as compose labels.
    QString create(const QString& service, const QString& dependsOn, const QStringList& extra = {}) {
        // events() cuts the service back out of this name as the part before the last hyphen, so a
        // service name must not contain a hyphen itself: "my-db" would be read back as "db".
        const QString name = project + "-" + service + "-1";
        // Noted before the engine is asked, so that a create that fails halfway is still cleaned
        // up.
        containers << name;
        QStringList arguments{"create",
                              "--stop-timeout",
                              "1",
                              "--name",
                              name,
                              "--label",
                              "com.docker.compose.project=" + project,
                              "--label",
                              "com.docker.compose.service=" + service};
        if (!dependsOn.isEmpty())
            arguments << "--label"
                      << "com.docker.compose.depends_on=" + dependsOn;
        // The extra options have to stand before the image name, since what follows the image is
        // the container's command. They also come after the defaults, so a second --stop-timeout
        // in them overrides the one second given above.
        arguments << extra << "tovra-busybox"
                  << "sleep"
                  << "600";
        EXPECT_EQ(Engine::cli(socket, arguments), 0) << "create " << name.toStdString();
        return name;
    }

    // Call it once the containers exist. The stopped toggle is switched on because create() leaves
    // containers that are not running, and the header has to be found among the rows.
    ContainersApp& open() {
        controller = std::make_unique<ContainersApp>(Tab::containers);
        controller->view()->resize(1000, 700);
        controller->view()->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller->connection().isConnected(); }, 15000));
        controller->window().stoppedToggle()->setChecked(true);
        return *controller;
    }

    // The project's header, scrolled into view.
    GroupHeaderView* header() const {
        // Gives null when no entry belongs to the project or the first such entry is not a header
        // row. Callers look it up afresh instead of keeping the pointer, because a reload can
        // replace the row's widget.
        RowList& rows = controller->rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry)
            if (rows.entries()[entry].project == project)
                return qobject_cast<GroupHeaderView*>(rows.rowView(entry));
        return nullptr;
    }

    // Finds the button by its action and uses the same index into the frames the header has laid
    // out, so the click lands where the button is drawn. The tooltip check proves that the point
    // really belongs to that button. A failed ASSERT here leaves only this helper, not the calling
    // test.
    void clickHeader(ProjectAction action) {
        GroupHeaderView* h = header();
        ASSERT_NE(h, nullptr);
        const QList<GroupHeaderView::Button>& buttons = GroupHeaderView::projectButtons();
        for (int i = 0; i < buttons.size(); ++i) {
            if (buttons[i].action != action) continue;
            const QPoint at = h->buttonFrames()[i].center().toPoint();
            EXPECT_EQ(h->toolTipAt(at), buttons[i].toolTip);
            QTest::mouseClick(h, Qt::LeftButton, {}, at);
        }
    }

    // The services of this project in the order the engine first reported one of `actions` for each
    // since `since`. A stop reads as "die", "died" or "stop" depending on the engine and on whether
    // the container had to be killed, so a stop is its first such event.
    QStringList events(const QStringList& actions, qint64 since) const {
        // The filter is JSON inside a query string, so its braces and quotes must be
        // percent-encoded.
        const QString filters = QString::fromLatin1(QUrl::toPercentEncoding(R"({"type":["container"]})"));
        // Giving "until" makes the engine end the response; without it the event stream would stay
        // open and the call would not finish. One second is added so that events of the current
        // second are included.
        const Engine::Answer answer =
            Engine::call(socket, "GET",
                         "/events?since=" + QString::number(since) + "&until=" +
                             QString::number(QDateTime::currentSecsSinceEpoch() + 1) + "&filters=" + filters);
        QStringList services;
        // The body holds one JSON object per line. The empty piece after the last newline parses
        // to an empty object, whose empty action is not in the list, so it is skipped.
        for (const QByteArray& line : answer.body.split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            const QString action =
                event.contains("Action") ? event["Action"].toString() : event["status"].toString();
            const QString name = event["Actor"].toObject()["Attributes"].toObject()["name"].toString();
            // The engine is shared, so events of foreign containers arrive too. The prefix is
            // checked as well because the list of containers also holds the outsider, which is not
            // part of the project.
            if (!actions.contains(action) || !containers.contains(name) || !name.startsWith(project))
                continue;
            const QString service = name.section('-', -2, -2);
            // Keeps the first event only: web reporting "die" and then "stop" counts once, at the
            // place of its "die".
            if (!services.contains(service)) services << service;
        }
        return services;
    }

    // Also true before an action has begun, so a wait on it right after a click relies on the
    // click marking the project busy before it returns.
    bool idle() const { return !controller->projectActions().isBusy(project); }

    // The answer to the next alert, pressed from inside its own event loop.
    void answerNextAlert(const QString& button) {
        // Owned by the window, so a poll whose alert never comes ends with it. Arm it before the
        // click that opens the alert.
        auto* poll = new QTimer(controller.get());
        QObject::connect(poll, &QTimer::timeout, poll, [poll, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            for (QAbstractButton* candidate : box->buttons())
                if (candidate->text() == button) candidate->click();
            // Still visible means no button had that text. Closing the box lets its event loop end
            // instead of hanging the test.
            if (box->isVisible()) box->reject();
            poll->deleteLater();
        });
        poll->start(50);
    }

    // The folder is declared before the variable that points to it, so on destruction the variable
    // is restored before the folder goes. Both exist before any window is made.
    TempDir settings;
    ScopedEnv config{"TOVRA_CONFIG_DIR", settings.path().toUtf8()};
    std::unique_ptr<EngineUse> use;
    std::unique_ptr<ScopedEnv> host;
    QString socket, skipReason;
    // Compose allows only lower-case project names.
    QString project = Engine::uniqueName("h23p").toLower();
    QStringList containers, networks, volumes;
    std::unique_ptr<ContainersApp> controller;
};

// A macro, because both the skip and the return have to leave the test body itself; a function
// could only leave itself.
#define USE_ENGINE()                                                                                         \
    if (!useEngine()) {                                                                                      \
        if (!skipReason.isEmpty()) GTEST_SKIP() << skipReason.toStdString();                                 \
        return;                                                                                              \
    }

} // namespace

TEST_P(ProjectOnEngine, HeaderStartsInDependencyOrderStopsInReverseAndRemovesKeepingWhatIsShared) {
    USE_ENGINE();
    // Networks and a volume as compose makes them; one network is also used by a container outside
    // the project.
    const QString own = project + "_default", shared = project + "_shared", volume = project + "_data";
    networks << own << shared;
    volumes << volume;
    for (const QString& network : {own, shared})
        ASSERT_EQ(Engine::cli(socket, {"network", "create", "--label",
                                       "com.docker.compose.project=" + project, network}),
                  0);
    ASSERT_EQ(
        Engine::cli(socket, {"volume", "create", "--label", "com.docker.compose.project=" + project, volume}),
        0);
    const QString outsider = Engine::uniqueName("h23out");
    containers << outsider;
    ASSERT_EQ(Engine::cli(socket, {"create", "--name", outsider, "--network", shared, "tovra-busybox",
                                   "sleep", "600"}),
              0);

    // web → api (started) → db (healthy); db is health-checked.
    create("db", "",
           {"--network", own, "-v", volume + ":/data", "--health-cmd", "true", "--health-interval", "1s",
            "--health-retries", "1"});
    create("api", "db:service_healthy:false", {"--network", own});
    create("web", "api:service_started:false", {"--network", shared});

    ContainersApp& app = open();
    // Being connected does not yet mean that the container list has been loaded and laid out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return header() != nullptr; }, 15000));
    EXPECT_EQ(header()->project(), project);

    // Podman runs health checks from systemd timers, which a machine without systemd lacks; the test
    // runs them the way the timer would.
    QTimer healthRunner;
    // The timer fires while qWaitFor turns the event loop. If db never became healthy, api, which
    // waits for that, would not be started.
    if (GetParam() == "podman") {
        QObject::connect(&healthRunner, &QTimer::timeout, [&] {
            Engine::call(socket, "GET", "/v4.0.0/libpod/containers/" + project + "-db-1/healthcheck");
        });
        healthRunner.start(500);
    }

    // The engine is asked in whole seconds, so one second of margin keeps an early event: a click
    // at 1000 asks from 999. Older events that slip in do no harm, since the start and stop
    // queries look for different actions.
    const qint64 beforeStart = QDateTime::currentSecsSinceEpoch() - 1;
    clickHeader(ProjectAction::start);
    // Checked before the event loop turns again, so the progress must have been set within the
    // click itself.
    EXPECT_TRUE(header()->progress().has_value()) << "the header shows the action under way";
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 60000));
    EXPECT_FALSE(app.messageIsError()) << app.message().value_or("").toStdString();
    for (const char* service : {"db", "api", "web"})
        EXPECT_EQ(Engine::state(socket, project + "-" + service + "-1"), "running") << service;
    EXPECT_EQ(events({"start"}, beforeStart), (QStringList{"db", "api", "web"}));
    healthRunner.stop();

    const qint64 beforeStop = QDateTime::currentSecsSinceEpoch() - 1;
    clickHeader(ProjectAction::stop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 60000));
    EXPECT_FALSE(app.messageIsError()) << app.message().value_or("").toStdString();
    EXPECT_EQ(app.message().value_or(""), "Stopped " + project + " (3 containers)");
    for (const char* service : {"db", "api", "web"})
        EXPECT_EQ(Engine::state(socket, project + "-" + service + "-1"), "exited") << service;
    EXPECT_EQ(events({"die", "died", "stop"}, beforeStop), (QStringList{"web", "api", "db"}));

    // Remove: the containers and the project's own network go; the volume and the network the
    // outsider still uses stay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return header() && header()->buttonsEnabled(); }, 10000));
    answerNextAlert("Remove");
    clickHeader(ProjectAction::remove);
    // Idle alone could be true without anything having been removed, so the wait also asks for db
    // to be gone; an empty state stands for a container the engine does not know.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return idle() && Engine::state(socket, project + "-db-1").isEmpty(); }, 60000));
    EXPECT_FALSE(app.messageIsError()) << app.message().value_or("").toStdString();
    for (const char* service : {"db", "api", "web"})
        EXPECT_EQ(Engine::state(socket, project + "-" + service + "-1"), "") << service;
    EXPECT_EQ(Engine::call(socket, "GET", "/networks/" + own).status, 404);
    EXPECT_EQ(Engine::call(socket, "GET", "/networks/" + shared).status, 200);
    EXPECT_EQ(Engine::call(socket, "GET", "/volumes/" + volume).status, 200);
    EXPECT_TRUE(QTest::qWaitFor([&] { return header() == nullptr; }, 10000)) << "the project's header stays";
}

TEST_P(ProjectOnEngine, AContainerThatFailsIsReportedWhileTheRestAreDone) {
    USE_ENGINE();
    // One member cannot start (its command does not exist in the image); the others start anyway.
    const QString good = create("good", "");
    const QString other = create("other", "");
    // Made by hand because create() gives its containers a command that works. Creating succeeds
    // even so; the missing program shows only on start. No member names a dependency, so the
    // failure holds nobody back.
    const QString bad = project + "-bad-1";
    containers << bad;
    ASSERT_EQ(Engine::cli(socket,
                          {"create", "--name", bad, "--label", "com.docker.compose.project=" + project,
                           "--label", "com.docker.compose.service=bad", "tovra-busybox", "/no/such/program"}),
              0);
    ContainersApp& app = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return header() != nullptr; }, 15000));
    clickHeader(ProjectAction::start);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 60000));
    EXPECT_EQ(Engine::state(socket, good), "running");
    EXPECT_EQ(Engine::state(socket, other), "running");
    EXPECT_TRUE(app.messageIsError());
    const QString text = app.message().value_or("");
    // Only the beginning is compared, since the reason after the colon is worded differently by
    // each engine.
    EXPECT_TRUE(text.startsWith(project + ": " + bad + " did not start: ")) << text.toStdString();
    EXPECT_FALSE(text.contains(good)) << text.toStdString();
}

TEST_P(ProjectOnEngine, AContainerThatFailsToStopIsReportedWhileTheRestStop) {
    USE_ENGINE();
    // web → api → db. Busybox's sleep as process 1 ignores SIGTERM, so web's stop takes its whole
    // three-second timeout; meanwhile db goes away behind the window's back, and its stop, last in
    // the reverse order, fails.
    const QString db = create("db", "");
    const QString api = create("api", "db:service_started:false");
    const QString web = create("web", "api:service_started:false", {"--stop-timeout", "3"});
    for (const QString& name : {db, api, web})
        ASSERT_EQ(Engine::cli(socket, {"start", name}), 0);
    ContainersApp& app = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return header() != nullptr; }, 15000));
    clickHeader(ProjectAction::stop);
    // Either sign shows that the stop is under way: web has left "running", or the project is
    // busy. Web's three seconds and api's one then leave time to remove db before its turn comes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Engine::state(socket, web) != "running" || !idle(); }, 5000));
    ASSERT_EQ(Engine::cli(socket, {"rm", "-f", db}), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 60000));
    EXPECT_EQ(Engine::state(socket, web), "exited");
    EXPECT_EQ(Engine::state(socket, api), "exited");
    EXPECT_TRUE(app.messageIsError());
    const QString text = app.message().value_or("");
    EXPECT_TRUE(text.startsWith(project + ": " + db + " did not stop: ")) << text.toStdString();
    EXPECT_FALSE(text.contains(web) || text.contains(api)) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectOnEngine, ::testing::Values(QString("podman"), QString("docker")),
                         [](const auto& info) { return info.param.toStdString(); });
