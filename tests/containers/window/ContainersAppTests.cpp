// The window controller against real engines (Podman; Docker where it runs), started by scripts/engine.
// Each test makes its own uniquely named containers, since the engine is shared with other work.
#include "EngineCommands.h"
#include "RealEngine.h"
#include "TempDir.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/ImagePull.h"
#include "containers/window/ImageRowView.h"
#include "containers/window/RowList.h"
#include "containers/engine/StatsPoller.h"
#include "shared/ui/ElidedLabel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

using namespace tovra;
using namespace tovra::test;
namespace Engine = tovra::test::EngineCommands;

// Stands in for the desktop's browser.
namespace {

// The busybox root file system the engine script imports, wherever its state folder is.
QString busyboxRootfsTar() {
    // The script may print other lines before the path, so only the last one counts. Trimming
    // comes first, as the final newline would otherwise leave an empty last piece.
    QProcess script;
    script.start(QStringLiteral(TOVRA_SOURCE_DIR "/scripts/engine"), {QStringLiteral("rootfs")});
    script.waitForFinished(60000);
    return QString::fromLocal8Bit(script.readAllStandardOutput()).trimmed().split('\n').last();
}
} // namespace

// QDesktopServices calls the handler by its slot name through the meta-object, which is why this
// needs Q_OBJECT and a slot rather than a plain function. Being defined in a source file, it also
// needs the .moc include at the end.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

namespace {

// Milliseconds, and an upper bound only: the wait ends as soon as the window is connected.
constexpr int connectWait = 15000;

// Runs the window's controller against one engine per parameter and compares what the window
// believes with what the engine answers. useEngine() comes first, since it supplies the socket and
// points the window at it; containers that must be there from the start are made next, and open()
// then shows the window. Helpers such as row() and record() read the window's side, while
// Engine::state() and Engine::call() ask the engine directly.
class ControllerOnEngine : public ::testing::TestWithParam<QString> {
protected:
    // Only the containers listed in `made` are touched, so other work on the engine is left alone.
    // Names a test has removed itself merely make the command fail, which is ignored.
    void TearDown() override {
        controller.reset();
        if (!socket.isEmpty())
            for (const QString& name : std::as_const(made))
                Engine::cli(socket, {"rm", "-f", name});
    }

    // Starts the engine named by the test's parameter, holding its use lock for the whole case, and
    // points discovery at it; false = skipped or failed.
    bool useEngine() {
        use = std::make_unique<EngineUse>(GetParam());
        if (use->start().outcome == RealEngine::Outcome::unavailable) {
            // A filled reason is what makes USE_ENGINE skip the case; a false result without one
            // ends the test on the failure recorded below.
            skipReason = GetParam() + " cannot run on this machine: " + use->start().message;
            return false;
        }
        EXPECT_TRUE(use->isRunning()) << use->start().message.toStdString();
        socket = use->socketPath();
        host = std::make_unique<ScopedEnv>("DOCKER_HOST", ("unix://" + socket).toUtf8());
        return use->isRunning();
    }

    // The name is returned even if the run failed, so a test goes on to fail at its first wait.
    // The extra options are placed before the image, where the command line still reads them as
    // options. The short stop timeout matters because sleep as process 1 ignores SIGTERM, and a
    // stop would otherwise last the engine's default of ten seconds.
    QString runContainer(const QString& prefix, const QStringList& extra = {}) {
        const QString name = Engine::uniqueName(prefix);
        made << name;
        const int status =
            Engine::cli(socket, QStringList{"run", "-d", "--stop-timeout", "1", "--name", name} + extra +
                                    QStringList{"tovra-busybox", "sleep", "600"});
        EXPECT_EQ(status, 0) << "docker run " << name.toStdString();
        return name;
    }

    // A shown controller (the timer works only for a visible window) that has connected and loaded.
    ContainersApp& open(Tab tab) {
        controller = std::make_unique<ContainersApp>(tab);
        controller->view()->resize(1000, 700);
        controller->view()->show();
        // Both flags are needed: the connection can already count as connected while it is still
        // connecting. The summary text is printed on failure because it shows what the window made
        // of the engine.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return controller->connection().isConnected() && !controller->connection().isConnecting();
            },
            connectWait))
            << controller->window().summary()->text().toStdString();
        return *controller;
    }

    // The row of a container by name, scrolled into view (rows have widgets only while in view).
    ContainerRowView* row(const QString& name) const {
        // The kind is tested first, since the list mixes headers and containers and only a
        // container entry may be asked for its container. The result is null while the container
        // is not listed, and should be fetched again after any wait, as a reload can replace the
        // widget.
        RowList& rows = controller->rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry)
            if (rows.entries()[entry].kind == RowModel::Row::Kind::container &&
                rows.containerAt(entry).name() == name)
                return qobject_cast<ContainerRowView*>(rows.rowView(entry));
        return nullptr;
    }
    // Asks for no widget and so does not scroll. The index holds only until the list is next
    // rebuilt; -1 means not listed.
    int entryOf(const QString& name) const {
        RowList& rows = controller->rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry)
            if (rows.entries()[entry].kind == RowModel::Row::Kind::container &&
                rows.containerAt(entry).name() == name)
                return entry;
        return -1;
    }

    // Returns a copy of the window's record, so a test can alter it, for example to give it an odd
    // name, and it stays valid through a reload. It reads the controller's containers rather than
    // the rows, so it also finds one that has no row.
    std::optional<engine::DockerContainer> record(const QString& name) const {
        for (const auto& container : controller->containers())
            if (container.name() == name) return container;
        return std::nullopt;
    }

    // Waits until window and engine agree. The engine alone is not enough: the next perform() is
    // given the window's record, and a stale state in it would choose the wrong action, such as
    // stopping a container that has already exited.
    bool waitForState(const QString& name, const QString& state, int ms = 20000) {
        return QTest::qWaitFor(
            [&] {
                const auto found = record(name);
                return found && found->state == state && Engine::state(socket, name) == state;
            },
            ms);
    }

    // The alert runs its own event loop, so the answer must be armed before the action that opens it:
    // a timer inside that loop finds the alert, reads it and presses `button`.
    struct Alert {
        // Filled in by the timer. `answered` says that an alert appeared and was closed, even if
        // it had no button with the wanted text.
        QString text, informative;
        bool answered = false;
    };
    std::shared_ptr<Alert> answerNextAlert(const QString& button) {
        // Shared between the test and the timer's lambda, so it stays valid whichever of them ends
        // first.
        auto alert = std::make_shared<Alert>();
        auto* poll = new QTimer(controller.get());
        QObject::connect(poll, &QTimer::timeout, poll, [poll, alert, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            // The texts are copied before the click, because the click closes the box and may end
            // its life.
            alert->text = box->text();
            alert->informative = box->informativeText();
            alert->answered = true;
            for (QAbstractButton* candidate : box->buttons())
                if (candidate->text() == button) candidate->click();
            if (box->isVisible()) box->reject();
            // One alert per call: the timer goes away after its first answer. Deletion is deferred
            // because this code runs inside the timer's own signal.
            poll->deleteLater();
        });
        poll->start(50);
        return alert;
    }

    TempDir settings;
    ScopedEnv config{"TOVRA_CONFIG_DIR", settings.path().toUtf8()};
    std::unique_ptr<EngineUse> use;
    std::unique_ptr<ScopedEnv> host;
    QString socket, skipReason;
    QStringList made;
    // Declared last and therefore destroyed first, before the environment variables are restored
    // and the engine's lock is given up.
    std::unique_ptr<ContainersApp> controller;
};

// The bare return is for an engine that should have started: the failure is already recorded, and
// going on without a socket would only add noise.
#define USE_ENGINE()                                                                                         \
    if (!useEngine()) {                                                                                      \
        if (!skipReason.isEmpty()) GTEST_SKIP() << skipReason.toStdString();                                 \
        return;                                                                                              \
    }

TEST_P(ControllerOnEngine, ConnectsGroupsComposeProjectsAndFillsStatistics) {
    USE_ENGINE();
    // Web is started before db on purpose or not, the list has to sort them: the checks below
    // expect db directly under the header and web after it.
    const QString project = Engine::uniqueName("h6shop");
    const QString web = runContainer(project + "-web", {"--label", "com.docker.compose.project=" + project,
                                                        "--label", "com.docker.compose.service=web"});
    const QString db = runContainer(project + "-db", {"--label", "com.docker.compose.project=" + project,
                                                      "--label", "com.docker.compose.service=db"});
    const QString solo = runContainer("h6solo");

    ContainersApp& app = open(Tab::containers);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(web) && row(db) && row(solo); }, 10000));
    const QString summary = app.window().summary()->text();
    EXPECT_TRUE(summary.contains(" running · ")) << summary.toStdString();
    EXPECT_TRUE(summary.endsWith(socket)) << summary.toStdString();

    // The project's header, then its containers in name order; the standalone group comes after all projects.
    const QList<RowModel::Row>& entries = app.rowList().entries();
    // -1 stands for not found. The titles are compared in full, as the shared engine may hold
    // other projects whose headers also end in "compose".
    qsizetype header = -1, standalone = -1;
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries[i].kind == RowModel::Row::Kind::header) {
            if (entries[i].title == project + "  ·  compose") header = i;
            if (entries[i].title == "Standalone") standalone = i;
        }
    ASSERT_GE(header, 0);
    // Makes sure that two entries can follow the header before their places are compared.
    ASSERT_LT(header + 2, entries.size());
    EXPECT_EQ(header + 1, entryOf(db));
    EXPECT_EQ(header + 2, entryOf(web));
    auto* title = qobject_cast<GroupHeaderView*>(app.rowList().rowView(int(header)));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->title(), project + "  ·  compose");
    // A compose container is titled by its service, with the container's own name in brackets, as
    // in "web  (h6shop…-web)".
    EXPECT_EQ(row(web)->name().text, "web  (" + web + ")");
    ASSERT_GT(standalone, header);
    EXPECT_GT(entryOf(solo), standalone);

    // The statistics column of a running container fills in from the timer's polls.
    EXPECT_TRUE(QTest::qWaitFor([&] { return row(solo) && row(solo)->column(2).text.contains('%'); }, 20000))
        << row(solo)->column(2).text.toStdString();
    EXPECT_TRUE(app.statsPoller().stats().contains(row(solo)->container().id));
}

TEST_P(ControllerOnEngine, EventsFromTheCliLeadToOneFullReload) {
    USE_ENGINE();
    ContainersApp& app = open(Tab::containers);
    // Events that reach the window, and the full reloads they lead to (the merging itself is tested
    // on a hand-turned clock in EngineConnectionTests).
    QSignalSpy events(&app.connection(), &EngineConnection::eventArrived);
    QSignalSpy requested(&app.connection(), &EngineConnection::reloadRequested);
    const QString name = Engine::uniqueName("h6event");
    made << name;
    ASSERT_EQ(Engine::cli(socket, {"create", "--name", name, "tovra-busybox", "sleep", "600"}), 0);
    ASSERT_TRUE(requested.wait(10000)) << "no reload after the creation event";
    // At least one, since creating a container may raise more than one event and other work on the
    // engine may add its own.
    EXPECT_GE(events.size(), 1);
    // The reload has only been requested at this point; the record appears once the engine's
    // answer has arrived.
    EXPECT_TRUE(QTest::qWaitFor([&] { return record(name).has_value(); }, 5000));
}

TEST_P(ControllerOnEngine, ActionsChangeTheEngine) {
    USE_ENGINE();
    const QString name = runContainer("h6act");
    ContainersApp& app = open(Tab::containers);
    // The container spends part of this test stopped and should stay in the list then.
    app.window().stoppedToggle()->setChecked(true);
    ASSERT_TRUE(waitForState(name, "running"));

    // Stop, start, restart.
    app.perform(ContainerAction::startStop, *record(name));
    EXPECT_EQ(app.message().value_or(""), "Stopping " + name + "…");
    ASSERT_TRUE(waitForState(name, "exited"));
    app.perform(ContainerAction::startStop, *record(name));
    EXPECT_EQ(app.message().value_or(""), "Starting " + name + "…");
    ASSERT_TRUE(waitForState(name, "running"));
    // A restarted container is "running" before and after, so its state proves nothing. The start
    // time, read from the engine, is what shows that it really ran anew.
    const auto startedAt = [&] {
        return QJsonDocument::fromJson(Engine::call(socket, "GET", "/containers/" + name + "/json").body)
            .object()["State"]
            .toObject()["StartedAt"]
            .toString();
    };
    const QString before = startedAt();
    QTest::qWait(1100); // StartedAt has a resolution of seconds on some engines
    app.perform(ContainerAction::restart, *record(name));
    // A cleared message marks the end of the action, and the changed time shows that it had an
    // effect.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app.message() && startedAt() != before; }, 20000))
        << app.message().value_or("").toStdString();
    EXPECT_EQ(Engine::state(socket, name), "running");

    // A paused container's start/stop button resumes it.
    ASSERT_EQ(Engine::cli(socket, {"pause", name}), 0);
    ASSERT_TRUE(waitForState(name, "paused"));
    app.perform(ContainerAction::startStop, *record(name));
    EXPECT_EQ(app.message().value_or(""), "Resuming " + name + "…");
    ASSERT_TRUE(waitForState(name, "running"));

    // The engine refuses to remove a running container; its own words show as an error.
    auto refused = answerNextAlert("Remove");
    app.perform(ContainerAction::remove, *record(name));
    EXPECT_TRUE(QTest::qWaitFor([&] { return refused->answered && app.messageIsError(); }, 10000));
    EXPECT_EQ(refused->text, "Remove container " + name + "?");
    // The generic text with the status code must not appear when the engine has given a reason.
    EXPECT_FALSE(app.message().value_or("").startsWith("Docker returned HTTP"))
        << app.message()->toStdString();
    EXPECT_EQ(Engine::state(socket, name), "running");

    // Cancel keeps it; Remove removes it.
    app.perform(ContainerAction::startStop, *record(name));
    ASSERT_TRUE(waitForState(name, "exited"));
    auto cancelled = answerNextAlert("Cancel");
    app.perform(ContainerAction::remove, *record(name));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled->answered; }, 5000));
    EXPECT_TRUE(cancelled->informative.endsWith("\nIts filesystem changes are lost; named volumes are kept."))
        << cancelled->informative.toStdString();
    // Going ahead would have shown the busy text before the alert's answer returned.
    EXPECT_FALSE(app.message().value_or("").startsWith("Removing")) << app.message()->toStdString();
    EXPECT_EQ(Engine::state(socket, name), "exited");
    auto removed = answerNextAlert("Remove");
    app.perform(ContainerAction::remove, *record(name));
    // Gone from both sides: the window holds no record, and the engine reports an empty state for
    // the name.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !record(name) && Engine::state(socket, name).isEmpty(); }, 20000));
    EXPECT_TRUE(removed->answered);
    EXPECT_FALSE(app.messageIsError()) << app.message().value_or("").toStdString();
}

TEST_P(ControllerOnEngine, TerminalActionsCarryTheShownEngine) {
    USE_ENGINE();
    // The empty middle part leaves the host port to the engine, which avoids clashes with other
    // work. The port it chose is read from the record further down.
    const QString name = runContainer("h6term", {"-p", "127.0.0.1::80"});
    ContainersApp& app = open(Tab::containers);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(name); }, 10000));

    struct Opened {
        QString title;
        QStringList arguments;
        bool hold;
        QString socket;
    };
    QList<Opened> opened;
    // Replaces the real terminal with a recorder. Returning true tells the controller that a
    // terminal opened; the false at the end of the test takes the other path.
    app.setTerminalLauncher([&](const TerminalCommand& command, const QString& on) {
        opened << Opened{command.title, command.arguments, command.hold, on};
        return true;
    });
    row(name)->activate(); // a running container's double click opens its shell
    app.perform(ContainerAction::logs, *record(name));
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].title, name + " — shell");
    // The first argument is the path of the command line tool, which differs between machines, so
    // the comparison starts after it. The "--" ends the options, so a name cannot be taken for
    // one.
    EXPECT_EQ(opened[0].arguments.mid(1),
              (QStringList{"exec", "-it", "--", name, "sh", "-c",
                           "command -v bash >/dev/null && exec bash || exec sh"}));
    EXPECT_FALSE(opened[0].hold);
    EXPECT_EQ(opened[1].arguments.mid(1), (QStringList{"logs", "-f", "--tail", "500", "--", name}));
    EXPECT_TRUE(opened[1].hold);
    EXPECT_EQ(opened[1].socket, socket);

    // The log history goes through a shell. A name outside the engines' rule (a quote that would end
    // the quoting) is made up, as engines refuse it: the CLI gets the container's id instead.
    engine::DockerContainer quoted = *record(name);
    // Engines report names with a leading slash, so this one reads as "it's". Put between single
    // quotes, it would close them early and break the shell line.
    quoted.names = {"/it's"};
    app.perform(ContainerAction::history, quoted);
    ASSERT_EQ(opened.size(), 3);
    // The short form of an id: its first twelve characters.
    const QString id = quoted.id.left(12);
    EXPECT_EQ(opened[2].title, id + " — log history");
    // The log command writes to both output streams, so 2>&1 joins them before the pipe. In less,
    // -R keeps the colours and +G starts at the end.
    EXPECT_EQ(opened[2].arguments,
              (QStringList{"sh", "-c",
                           "'" + engine::DockerClient::cliPath() + "' logs --timestamps -- '" + id +
                               "' 2>&1 | less -R +G"}));
    EXPECT_FALSE(opened[2].hold);

    // An untagged image runs by its short id; a container without published ports opens nothing.
    engine::DockerImage untagged;
    // The engine does not need to know this image, since the launcher only records. The short id
    // skips the "sha256:" prefix and takes the next twelve digits, giving "0123456789ab".
    untagged.id = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    app.perform(ImageAction::run, untagged);
    ASSERT_EQ(opened.size(), 4);
    EXPECT_EQ(opened[3].title, "0123456789ab — run");
    EXPECT_EQ(opened[3].arguments.mid(1), (QStringList{"run", "--rm", "-it", "--", "0123456789ab"}));
    EXPECT_TRUE(opened[3].hold);
    UrlCatcher browser;
    QDesktopServices::setUrlHandler("http", &browser, "open");
    // Declared after the catcher, so the handler is unregistered before the object it points to is
    // destroyed, even when an ASSERT leaves early.
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler("http"); });
    engine::DockerContainer unpublished = *record(name);
    unpublished.ports.clear();
    app.perform(ContainerAction::open, unpublished);
    // This and the count of one below belong together: the container without ports added nothing,
    // and the published one added exactly its own address.
    EXPECT_TRUE(browser.urls.isEmpty());
    app.perform(ContainerAction::open, *record(name));
    ASSERT_EQ(browser.urls.size(), 1);
    EXPECT_EQ(browser.urls.first(),
              QUrl("http://localhost:" + QString::number(record(name)->publishedPorts().first())));

    // Without a terminal, the message says so in the error colour.
    app.setTerminalLauncher([](const TerminalCommand&, const QString&) { return false; });
    app.perform(ContainerAction::shell, *record(name));
    EXPECT_EQ(app.message().value_or(""), ContainerActions::kittyMissingMessage);
    EXPECT_TRUE(app.messageIsError());
}

TEST_P(ControllerOnEngine, PullsFromTheLocalRegistryAndShowsMissingImages) {
    USE_ENGINE();
    QString failure;
    const std::optional<QString> registry = RealEngine::startRegistry(&failure);
    ASSERT_TRUE(registry) << failure.toStdString();
    // Docker: an image of its own with a layer the engine does not have yet, so the pull really
    // downloads and reports sizes. Podman reports none (and its push through the Docker CLI fails), so
    // the registry's own image, removed locally first, does there.
    const bool docker = GetParam() == "docker";
    // The registry's address comes first in the name, which is how an engine knows where to pull
    // from.
    const QString reference =
        *registry + "/" + (docker ? Engine::uniqueName("h6pull") : QString("tovra-busybox")) + ":latest";
    if (docker) {
        TempDir layer;
        // Random bytes do not compress, so the layer keeps its 400,000 bytes on the wire, and they
        // differ on each run, so no engine can have the layer already.
        QByteArray noise(400000, 0);
        for (qsizetype i = 0; i < noise.size(); ++i)
            noise[i] = char(QRandomGenerator::global()->generate());
        layer.write("rootfs/noise", noise);
        ASSERT_EQ(QProcess::execute(
                      "tar", {"-C", layer.filePath("rootfs"), "-cf", layer.filePath("layer.tar"), "."}),
                  0);
        // Sends the archive to the engine's import call over its socket; "fromSrc=-" means that
        // the request body is the image. The repository is the reference without its last part
        // only: "host:5000/h6pull:latest" becomes "host:5000/h6pull", with the colon of the port
        // kept.
        QProcess import;
        import.start(
            "curl",
            {"-sS", "--unix-socket", socket, "-X", "POST", "-H", "Content-Type: application/x-tar",
             "--data-binary", "@" + layer.filePath("layer.tar"),
             "http://d/images/create?fromSrc=-&repo=" + reference.section(':', 0, -2) + "&tag=latest"});
        ASSERT_TRUE(import.waitForFinished(60000));
        QString pushed;
        ASSERT_EQ(Engine::cli(socket, {"push", reference}, &pushed), 0) << pushed.toStdString();
    }
    // Drops the local copy, so that the pull has to fetch the image. It fails harmlessly when
    // there is none.
    Engine::cli(socket, {"rmi", "-f", reference});
    const auto removeImage = qScopeGuard([&] {
        if (docker) Engine::cli(socket, {"rmi", "-f", reference});
    });

    ContainersApp& app = open(Tab::images);
    // Progress texts replace one another quickly, so they are collected as they change; looking at
    // the message now and then could miss the download phase.
    QStringList messages;
    QObject::connect(&app, &ContainersApp::messageChanged, &app,
                     [&] { messages << app.message().value_or(QString()); });
    // The spaces and the tab must be trimmed: the final message is compared with the bare
    // reference.
    app.window().pullField()->setText("  " + reference + "\t");
    app.pullTapped();
    // Checked before the event loop turns, so the pull must count as running, and the button be
    // disabled, by the time pullTapped() returns.
    EXPECT_TRUE(app.imagePull().isPulling());
    EXPECT_FALSE(app.window().pullButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.imagePull().isPulling(); }, 60000));
    EXPECT_EQ(app.message().value_or(""), "Pulled " + reference) << messages.join("\n").toStdString();
    EXPECT_FALSE(app.messageIsError());
    // Emptied after a success only; the failed pull below leaves its text in the field, so the
    // user can correct it.
    EXPECT_TRUE(app.window().pullField()->text().isEmpty());
    EXPECT_TRUE(app.window().pullButton()->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The name may be listed with "docker.io/" in front, so both forms are accepted.
            for (const auto& image : app.images())
                if (image.tags().contains(reference) || image.tags().contains("docker.io/" + reference))
                    return true;
            return false;
        },
        10000));
    // Docker reports layer sizes and so gets a percentage; Podman sends none.
    if (docker) {
        EXPECT_TRUE(messages.filter("Downloading").size() > 0) << messages.join("\n").toStdString();
        // The reference is escaped because it can contain dots, which would otherwise match any
        // character. A matching text has the form "Pulling <reference>… 42%  ".
        static const QRegularExpression percent("^Pulling " + QRegularExpression::escape(reference) +
                                                "… \\d+%  ");
        EXPECT_TRUE(messages.filter(percent).size() > 0) << messages.join("\n").toStdString();
    }

    const QString missing = *registry + "/h6-no-such-image:latest";
    app.window().pullField()->setText(missing);
    app.pullTapped();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.imagePull().isPulling(); }, 60000));
    EXPECT_TRUE(app.messageIsError()) << app.message().value_or("").toStdString();
    // The fallback is "Pulled" on purpose: with no message at all, the check fails instead of
    // passing on an empty string.
    EXPECT_FALSE(app.message().value_or("Pulled").startsWith("Pulled"));
    EXPECT_EQ(app.window().pullField()->text(), missing);
}

TEST_P(ControllerOnEngine, PruneRemovesUntaggedImagesAndReportsTheSpace) {
    USE_ENGINE();
    // Importing twice under one name leaves the first import without a tag: a dangling image.
    const QString repo = Engine::uniqueName("h6prune");
    QString firstID;
    // The label differs between the rounds ("LABEL h6=0", then "LABEL h6=1", percent-encoded in
    // the query), so the second import is a different image and takes the tag away from the first.
    for (int i = 0; i < 2; ++i) {
        QProcess curl;
        curl.start("curl", {"-sS", "--unix-socket", socket, "-X", "POST", "-H",
                            "Content-Type: application/x-tar", "--data-binary", "@" + busyboxRootfsTar(),
                            "http://d/images/create?fromSrc=-&repo=" + repo +
                                "&tag=latest&changes=LABEL%20h6%3D" + QString::number(i)});
        ASSERT_TRUE(curl.waitForFinished(120000));
        // Read while the tag still points at the first import; after the second round the name
        // would lead to the other image.
        if (i == 0)
            firstID =
                QJsonDocument::fromJson(Engine::call(socket, "GET", "/images/" + repo + ":latest/json").body)
                    .object()["Id"]
                    .toString();
    }
    ASSERT_FALSE(firstID.isEmpty());
    // Removes the second import by its tag, which leaves the untagged first one as this test's
    // only image.
    Engine::call(socket, "DELETE", "/images/" + repo + ":latest");

    ContainersApp& app = open(Tab::images);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The part after the colon is compared, so an id with or without "sha256:" matches.
            // Without a colon, indexOf gives -1 and the text is taken from position 0, that is,
            // whole.
            for (const auto& image : app.images())
                if (image.id.endsWith(firstID.mid(firstID.indexOf(':') + 1)) && image.tags().isEmpty())
                    return true;
            return false;
        },
        10000));
    auto asked = answerNextAlert("Remove");
    app.window().pruneButton()->click();
    // No wait is needed: click() returns only after the alert has been answered from within its
    // own loop.
    ASSERT_TRUE(asked->answered);
    // The number is left open because the shared engine may hold other dangling images, and one
    // image gives the singular form.
    EXPECT_TRUE(QRegularExpression("^Remove \\d+ untagged images?\\?$").match(asked->text).hasMatch())
        << asked->text.toStdString();
    EXPECT_TRUE(asked->informative.startsWith("Frees up to ")) << asked->informative.toStdString();
    EXPECT_TRUE(asked->informative.endsWith(". Images used by a container are kept."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.message().value_or("").startsWith("Freed "); }, 120000))
        << app.message().value_or("").toStdString();
    EXPECT_FALSE(app.messageIsError());
    // The message alone could come from other images being freed, so the engine is asked for this
    // very one.
    EXPECT_EQ(Engine::call(socket, "GET", "/images/" + firstID + "/json").status, 404);
}

INSTANTIATE_TEST_SUITE_P(Engines, ControllerOnEngine, ::testing::Values(QString("podman"), QString("docker")),
                         [](const auto& info) { return info.param.toStdString(); });

// Podman alone: it comes back in under a second after a crash (Docker needs ~4 s before the socket answers).
TEST(ControllerLosesTheEngine, GoesDisconnectedAndReconnectsByItself) {
    // Exclusive: no other case may be using the engine while this one kills it.
    EngineUse podman("podman", EngineUseLock::Mode::exclusive);
    if (podman.start().outcome == RealEngine::Outcome::unavailable)
        GTEST_SKIP() << podman.start().message.toStdString();
    ASSERT_TRUE(podman.isRunning()) << podman.start().message.toStdString();
    TempDir settings;
    ScopedEnv config("TOVRA_CONFIG_DIR", settings.path().toUtf8());
    ScopedEnv host("DOCKER_HOST", ("unix://" + podman.socketPath()).toUtf8());
    const QString name = Engine::uniqueName("h6lost");
    ASSERT_EQ(
        Engine::cli(podman.socketPath(), {"run", "-d", "--name", name, "tovra-busybox", "sleep", "600"}), 0);
    // Declared after the engine and before the window, so on leaving the test the window goes
    // first, then the container, and the engine's lock last.
    const auto remove = qScopeGuard([&] { Engine::cli(podman.socketPath(), {"rm", "-f", name}); });
    ContainersApp app(Tab::containers);
    app.view()->resize(1000, 700);
    app.view()->show();
    // Rows are required here, since an empty list after the crash would otherwise prove nothing.
    // The container started above makes sure there is at least one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.connection().isConnected() && !app.rowList().isEmpty(); },
                                connectWait));

    // Attached before the kill, so the signal cannot be missed.
    QSignalSpy lost(&app.connection(), &EngineConnection::disconnected);
    QString message;
    ASSERT_TRUE(podman.kill(&message)) << message.toStdString();
    ASSERT_TRUE(lost.wait(30000)) << "the end of the event stream went unnoticed";
    // The window must drop what it knew, rather than leave rows whose buttons would act on an
    // engine that is gone.
    EXPECT_FALSE(app.connection().isConnected());
    EXPECT_TRUE(app.rowList().isEmpty());
    EXPECT_TRUE(app.containers().isEmpty());
    EXPECT_EQ(app.window().summary()->text(), "Not connected");
    EXPECT_TRUE(app.window().emptyLabel()->isVisibleTo(app.view()));
    EXPECT_FALSE(app.window().tabs()->isEnabled());

    // Set up before the restart for the same reason as the spy above; the wait then counts only a
    // new connection.
    QSignalSpy back(&app.connection(), &EngineConnection::connected);
    ASSERT_TRUE(podman.restart(&message)) << message.toStdString();
    // The 3-second timer retries discovery and the ping without any user action.
    ASSERT_TRUE(back.wait(60000)) << "no reconnection after the engine came back";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app.rowList().isEmpty(); }, 30000));
    // Being connected is not enough: without a new event stream, later changes and another loss
    // would not reach the window.
    EXPECT_TRUE(app.connection().hasEventStream());
}

} // namespace

#include "ContainersAppTests.moc"
