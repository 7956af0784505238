// The containers window against engines reached only over SSH: a real sshd (scripts/sshd) in front of
// the project's own Podman and Docker. The window is driven as its user would (a shown widget tree,
// clicks on the row's buttons); the engine is changed behind its back the way a terminal would.
#include "RealEngine.h"
#include "RemoteEngine.h"
#include "TempDir.h"
#include "containers/engine/SSHTunnel.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "containers/engine/StatsPoller.h"
#include "shared/ui/ElidedLabel.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tovra;
using namespace tovra::test;

// Stands in for the desktop's browser.
class SshUrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

namespace {

// Every wait ends on what the window shows; the limit only keeps a broken link from hanging the run.
constexpr int waitLimitMs = 60000;

class WindowOverSsh : public ::testing::TestWithParam<std::string> {
protected:
    QString engineName() const { return QString::fromStdString(GetParam()); }

    void SetUp() override {
        m_use = std::make_unique<EngineUse>(engineName());
        switch (m_use->start().outcome) {
        case RealEngine::Outcome::running:
            break;
        case RealEngine::Outcome::unavailable:
            GTEST_SKIP() << GetParam()
                         << " cannot run on this machine: " << m_use->start().message.toStdString();
        case RealEngine::Outcome::failed:
            FAIL() << "scripts/engine start " << GetParam() << " failed:\n"
                   << m_use->start().message.toStdString();
        }
        QString message;
        const auto remote = RemoteEngine::start(engineName(), &message);
        ASSERT_TRUE(remote) << "scripts/sshd start failed:\n" << message.toStdString();
        m_remote = *remote;
        // The window's ssh, and the CLI's in its terminals, find the throwaway key through this one.
        m_path = std::make_unique<ScopedEnv>(
            "PATH", (m_remote.sshBin + u':' + qEnvironmentVariable("PATH")).toUtf8());
        m_host = std::make_unique<ScopedEnv>("DOCKER_HOST", m_remote.url.toUtf8());
        m_scratch = std::make_unique<EngineScratch>(m_use->socketPath());
    }

    void TearDown() override {
        m_app.reset();
        m_scratch.reset();
        m_host.reset();
        m_path.reset();
        m_use.reset();
    }

    // A shown window (its timer works only while visible) on the containers tab.
    ContainersApp& show() {
        m_app = std::make_unique<ContainersApp>(Tab::containers);
        m_app->view()->resize(1000, 700);
        m_app->view()->show();
        return *m_app;
    }

    bool waitForConnection() {
        return QTest::qWaitFor(
            [&] { return m_app->connection().isConnected() && !m_app->connection().isConnecting(); },
            waitLimitMs);
    }

    std::optional<engine::DockerContainer> record(const QString& id) const {
        for (const auto& container : m_app->containers())
            if (container.id == id) return container;
        return std::nullopt;
    }

    // The row of a container, scrolled into view (rows have widgets only while in view; the engine
    // is shared, so others' containers may come first).
    ContainerRowView* row(const QString& id) const {
        RowList& rows = m_app->rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry) {
            if (rows.entries()[entry].kind != RowModel::Row::Kind::container ||
                rows.containerAt(entry).id != id)
                continue;
            rows.scrollToID(id);
            return qobject_cast<ContainerRowView*>(rows.rowView(entry));
        }
        return nullptr;
    }

    // A click on the row's button whose tooltip starts with `toolTip`; false when it has none.
    static bool clickButton(ContainerRowView* row, const QString& toolTip) {
        const QList<DockerRowView::Button>& buttons = row->buttons();
        for (int i = 0; i < buttons.size(); ++i) {
            if (!buttons[i].toolTip.startsWith(toolTip)) continue;
            QTest::mouseClick(row, Qt::LeftButton, {}, row->geometry().buttons.at(i).center().toPoint());
            return true;
        }
        return false;
    }

    QString summary() const { return m_app->window().summary()->text(); }

    RemoteEngine m_remote;
    std::unique_ptr<EngineUse> m_use;
    std::unique_ptr<EngineScratch> m_scratch;
    std::unique_ptr<ContainersApp> m_app;
    TempDir m_settings;
    ScopedEnv m_config{"TOVRA_CONFIG_DIR", m_settings.path().toUtf8()};
    std::unique_ptr<ScopedEnv> m_path, m_host;
};

TEST_P(WindowOverSsh, ListsFollowsEventsActsAndFillsFigures) {
    // Idle, with a published port; stops within a second (sleep as the first process ignores TERM).
    const QString idle = m_scratch->runSleeper(
        m_scratch->uniqueName("tovra-ssh-idle"),
        QJsonObject{{"StopTimeout", 1},
                    {"ExposedPorts", QJsonObject{{"80/tcp", QJsonObject{}}}},
                    {"HostConfig",
                     QJsonObject{{"PortBindings",
                                  QJsonObject{{"80/tcp", QJsonArray{QJsonObject{{"HostIp", "127.0.0.1"},
                                                                                {"HostPort", ""}}}}}}}}});
    ContainersApp& app = show();
    // The figures are watched from the window's first poll on. On a one-shot engine the container
    // that ran before the window opened shows memory and no CPU figure at first; the one whose start
    // the window sees gets its first CPU figure from the time since its start.
    const QString busy = m_scratch->createContainer(
        m_scratch->uniqueName("tovra-ssh-busy"),
        QJsonObject{{"StopTimeout", 1}, {"Cmd", QJsonArray{"sh", "-c", "while :; do :; done"}}});
    std::optional<engine::DockerStats> firstFigures, firstBusyCpu;
    QString firstText, firstBusyText;
    // An engine may write a start to its event log only after answering the start request, so the
    // idle container's start can still reach the window; it then counts as seen.
    QSet<QString> startsSeen;
    QObject::connect(&app.connection(), &EngineConnection::containerStarted, &app,
                     [&](const engine::ContainerStart& start) { startsSeen << start.id; });
    QObject::connect(&app, &ContainersApp::statsUpdated, &app, [&] {
        const auto& stats = app.statsPoller().stats();
        if (!firstFigures && stats.contains(idle)) {
            firstFigures = stats.value(idle);
            if (ContainerRowView* view = row(idle)) firstText = view->column(2).text;
        }
        if (!firstBusyCpu && stats.contains(busy) && stats.value(busy).cpuKnown) {
            firstBusyCpu = stats.value(busy);
            if (ContainerRowView* view = row(busy)) firstBusyText = view->column(2).text;
        }
    });
    ASSERT_TRUE(waitForConnection()) << summary().toStdString();
    // The window names the engine as the user did, and talks to it through its own tunnel.
    ASSERT_TRUE(app.connection().endpoint() && app.connection().endpoint()->isRemote());
    ASSERT_NE(app.connection().tunnel(), nullptr);
    EXPECT_EQ(app.connection().client()->socketPath(), app.connection().tunnel()->localSocketPath());
    EXPECT_TRUE(summary().endsWith(" · " + m_remote.url)) << summary().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(idle) != nullptr; }, waitLimitMs));

    // A container started behind the window's back arrives through the event stream.
    QSignalSpy events(&app.connection(), &EngineConnection::eventArrived);
    m_scratch->startContainer(busy);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(busy) != nullptr; }, waitLimitMs));
    EXPECT_FALSE(events.isEmpty());

    // Figures for both, sane for a spinning shell and a sleeping one.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& stats = app.statsPoller().stats();
            return firstBusyCpu && stats.value(busy).cpuKnown && stats.contains(busy) &&
                   stats.value(idle).cpuKnown && stats.contains(idle);
        },
        waitLimitMs));
    const engine::DockerStats busyFigures = app.statsPoller().stats().value(busy);
    const engine::DockerStats idleFigures = app.statsPoller().stats().value(idle);
    const double ceiling = 100.0 * QThread::idealThreadCount() + 5;
    EXPECT_GT(busyFigures.cpuPercent, 10.0);
    EXPECT_LE(busyFigures.cpuPercent, ceiling);
    EXPECT_GE(idleFigures.cpuPercent, 0.0);
    EXPECT_LT(idleFigures.cpuPercent, 5.0);
    EXPECT_GT(busyFigures.memoryBytes, 0);
    EXPECT_GT(idleFigures.memoryBytes, 0);
    ASSERT_TRUE(firstFigures);
    EXPECT_GT(firstFigures->memoryBytes, 0);
    ASSERT_TRUE(firstBusyCpu);
    if (app.connection().statsMode() == engine::StatsMode::oneShot) {
        if (!startsSeen.contains(idle)) {
            EXPECT_FALSE(firstFigures->cpuKnown);
            EXPECT_TRUE(firstText.isEmpty() || firstText.startsWith(u'\u2026')) << firstText.toStdString();
        }
        EXPECT_TRUE(startsSeen.contains(busy));
        EXPECT_TRUE(firstBusyCpu->cpuSinceStart);
        EXPECT_GT(firstBusyCpu->cpuPercent, 10.0);
        EXPECT_LE(firstBusyCpu->cpuPercent, ceiling);
        EXPECT_TRUE(firstBusyText.isEmpty() || firstBusyText.contains(u'%')) << firstBusyText.toStdString();
    }
    ASSERT_NE(row(busy), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return row(busy)->column(2).text.contains('%'); }, waitLimitMs))
        << row(busy)->column(2).text.toStdString();

    // Terminals name the remote engine; Open goes to the remote host's port.
    QStringList hosts;
    app.setTerminalLauncher([&](const TerminalCommand& command, const QString&) {
        hosts << command.dockerHost;
        return true;
    });
    ASSERT_TRUE(clickButton(row(busy), "Follow live logs"));
    EXPECT_EQ(hosts, QStringList{m_remote.url});
    SshUrlCatcher browser;
    QDesktopServices::setUrlHandler("http", &browser, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler("http"); });
    ASSERT_TRUE(clickButton(row(idle), "Open the first published port"));
    ASSERT_EQ(browser.urls.size(), 1);
    EXPECT_EQ(browser.urls.first().host(), "127.0.0.1");
    EXPECT_EQ(browser.urls.first().port(), record(idle)->publishedPorts().value(0, -1));

    // An action through the tunnel: Stop, and the row follows.
    ASSERT_TRUE(clickButton(row(idle), "Stop"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return record(idle) && record(idle)->state == "exited"; }, waitLimitMs))
        << summary().toStdString();
    EXPECT_FALSE(app.messageIsError()) << app.message().value_or("").toStdString();
    EXPECT_FALSE(app.statsPoller().stats().contains(idle));

    // The window's ssh ends with it.
    const qint64 ssh = app.connection().tunnel()->processId();
    ASSERT_GT(ssh, 0);
    m_app.reset();
    EXPECT_NE(::kill(pid_t(ssh), 0), 0);
}

// Retry and recovery do not depend on the engine behind the link: Podman, which comes up fastest.
class WindowOverSshLink : public WindowOverSsh {};

TEST_P(WindowOverSshLink, WrongKeyShowsSshsErrorThenConnectsOnceTheKeyIsAccepted) {
    TempDir keys;
    QString message;
    const auto unknownKey = m_remote.sshBinWithUnknownKey(keys.path(), &message);
    ASSERT_TRUE(unknownKey) << message.toStdString();
    auto wrongKey =
        std::make_unique<ScopedEnv>("PATH", (*unknownKey + u':' + qEnvironmentVariable("PATH")).toUtf8());

    ContainersApp& app = show();
    // Batch mode: the refusal comes back as SSH's own words, not as a prompt that never ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.message().has_value(); }, waitLimitMs))
        << summary().toStdString();
    EXPECT_TRUE(app.message()->contains("Permission denied (publickey)")) << app.message()->toStdString();
    EXPECT_TRUE(app.messageIsError());
    EXPECT_EQ(summary(), *app.message());
    EXPECT_FALSE(app.connection().isConnected());
    EXPECT_TRUE(app.rowList().isEmpty());
    ASSERT_NE(app.connection().tunnel(), nullptr);
    EXPECT_EQ(app.connection().tunnel()->processId(), 0);

    // The key is accepted again: the 3-second retry connects without the user and clears the error.
    wrongKey.reset();
    QSignalSpy connected(&app.connection(), &EngineConnection::connected);
    ASSERT_TRUE(connected.wait(waitLimitMs)) << summary().toStdString();
    EXPECT_FALSE(app.message().has_value()) << app.message().value_or("").toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return summary().endsWith(m_remote.url); }, waitLimitMs))
        << summary().toStdString();
}

TEST_P(WindowOverSshLink, KilledLinkGoesNotConnectedAndComesBackByItself) {
    const QString idle = m_scratch->runSleeper(m_scratch->uniqueName("tovra-ssh-link"));
    ContainersApp& app = show();
    ASSERT_TRUE(waitForConnection()) << summary().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(idle) != nullptr; }, waitLimitMs));
    const qint64 first = app.connection().tunnel()->processId();
    ASSERT_GT(first, 0);

    QSignalSpy lost(&app.connection(), &EngineConnection::disconnected);
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(lost.wait(waitLimitMs)) << "the end of the link went unnoticed";
    EXPECT_FALSE(app.connection().isConnected());
    EXPECT_TRUE(app.rowList().isEmpty());
    EXPECT_EQ(summary(), "Not connected");
    EXPECT_FALSE(app.window().tabs()->isEnabled());

    QSignalSpy back(&app.connection(), &EngineConnection::connected);
    ASSERT_TRUE(back.wait(waitLimitMs)) << summary().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return row(idle) != nullptr; }, waitLimitMs));
    EXPECT_TRUE(app.connection().hasEventStream());
    const qint64 second = app.connection().tunnel()->processId();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(app.message().has_value()) << app.message().value_or("").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, WindowOverSsh,
                         ::testing::Values(std::string("podman"), std::string("docker")),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Engines, WindowOverSshLink, ::testing::Values(std::string("podman")),
                         [](const auto& info) { return info.param; });

} // namespace

#include "ContainersAppOverSshTests.moc"
