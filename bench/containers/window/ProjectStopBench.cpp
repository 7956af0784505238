// Stopping a compose project of 20 containers from its header in the containers window, against the
// engine's own CLI stopping the same 20 in one command (`docker stop` on Docker, `podman --remote stop`
// on Podman), on the real engines of scripts/engine, alternating in one run.
// The containers are made through the Engine API with compose's labels, from the busybox image the
// tests import. Their main process is a shell that traps SIGTERM and waits on a background sleep:
// `wait` returns as soon as the trapped signal arrives, so every container exits at once on the stop
// request and neither side waits out a stop timeout (a shell in a plain `sleep 1` loop would answer
// only when its sleep ends, adding up to a second of chance to either side; PID 1 without a trap
// ignores SIGTERM altogether).
// Ours runs from the click on the header's Stop button to the summary's "Stopped …" message; the CLI
// from its launch to its exit. Between rounds every container is started again through the API and
// the window has listed them all running. The figure is the median of the rounds' ratios.
//   FIGURE containers_project_stop_vs_cli <ratio> x goal <= 1.1                 (Docker)
//   FIGURE containers_project_stop_vs_cli_podman <ratio> x goal <= 1.1          (Podman)
#include "containers/engine/DockerError.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/GroupHeaderView.h"
#include "containers/window/ProjectActions.h"
#include "containers/window/RowList.h"
#include "shared/ui/FlippedView.h"
#include "support/RealEngine.h"

#include "BenchLoop.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace tovra;
using namespace tovra::test;

using tovra::bench::waitFor;
using tovra::bench::median;

namespace {

constexpr int memberCount = 20;
constexpr int rounds = 7;

void note(const QString& text) {
    std::fprintf(stderr, "bench-containers-project: %s\n", qPrintable(text));
}

struct Failure {
    QString text;
};

class ProjectBench {
public:
    ProjectBench(QString engine, QString socket, QStringList cli)
        : m_engine(std::move(engine)), m_socket(std::move(socket)), m_cli(std::move(cli)), m_scratch(m_socket) {}

    // The median ratio of the rounds.
    double run() {
        m_project = m_scratch.uniqueName(QStringLiteral("tovra-bench-project")).toLower();
        for (int i = 0; i < memberCount; ++i) {
            const QString service = QStringLiteral("svc%1").arg(i, 2, 10, QChar(u'0'));
            const QString name = m_project + u'-' + service + QStringLiteral("-1");
            m_scratch.createContainer(
                name,
                QJsonObject{
                    {QStringLiteral("Cmd"),
                     QJsonArray{QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("trap 'exit 0' TERM; while :; do sleep 3600 & wait $!; done")}},
                    {QStringLiteral("Labels"),
                     QJsonObject{{QStringLiteral("com.docker.compose.project"), m_project},
                                 {QStringLiteral("com.docker.compose.service"), service}}}});
            m_names << name;
        }

        ContainersApp window(Tab::containers);
        window.view()->resize(1000, 700);
        window.view()->show();
        if (!waitFor([&] { return window.connection().isConnected() && !window.connection().isConnecting(); },
                     60000))
            throw Failure{QStringLiteral("the window did not connect to ") + m_engine};
        window.window().stoppedToggle()->setChecked(true);
        QString lastMessage;
        bool lastIsError = false;
        QObject::connect(&window.projectActions(), &ProjectActions::message, &window,
                         [&](const std::optional<QString>& text, bool isError) {
                             lastMessage = text.value_or(QString());
                             lastIsError = isError;
                         });

        std::vector<double> ours, theirs, ratios;
        for (int round = 0; round < rounds; ++round) {
            // Which side goes first alternates, so neither always meets a freshly started set.
            double o = 0, c = 0;
            for (int side = 0; side < 2; ++side) {
                startAll(window);
                if ((side == 0) == (round % 2 == 0)) {
                    lastMessage.clear();
                    o = viaHeader(window, lastMessage, lastIsError);
                } else {
                    c = viaCli();
                }
                for (const QString& name : std::as_const(m_names))
                    if (!m_scratch.waitForState(name, QStringLiteral("exited"), 5000))
                        throw Failure{name + QStringLiteral(" did not stop")};
            }
            note(QStringLiteral("%1 round %2: header %3 ms, CLI %4 ms")
                     .arg(m_engine)
                     .arg(round + 1)
                     .arg(o, 0, 'f', 0)
                     .arg(c, 0, 'f', 0));
            ours.push_back(o);
            theirs.push_back(c);
            ratios.push_back(o / c);
        }
        note(QStringLiteral("%1: stopping %2 containers takes %3 ms from the header, %4 ms with the CLI (medians)")
                 .arg(m_engine)
                 .arg(memberCount)
                 .arg(median(ours), 0, 'f', 0)
                 .arg(median(theirs), 0, 'f', 0));
        window.shutdown();
        return median(ratios);
    }

private:
    // Every member running again, and the window showing it with the project's buttons ready.
    void startAll(ContainersApp& window) {
        for (const QString& name : std::as_const(m_names))
            m_scratch.startContainer(name);
        for (const QString& name : std::as_const(m_names))
            if (!m_scratch.waitForState(name, QStringLiteral("running"), 20000))
                throw Failure{name + QStringLiteral(" did not start")};
        const bool shown = waitFor(
            [&] {
                int running = 0;
                for (const engine::DockerContainer& c : window.containers())
                    if (m_names.contains(c.name()) && c.state == u"running") ++running;
                const GroupHeaderView* h = header(window);
                return running == memberCount && h && h->buttonsEnabled();
            },
            30000);
        if (!shown) throw Failure{QStringLiteral("the window did not list the project running")};
    }

    GroupHeaderView* header(ContainersApp& window) const {
        RowList& rows = window.rowList();
        for (int entry = 0; entry < rows.entries().size(); ++entry)
            if (rows.entries()[entry].project == m_project)
                return qobject_cast<GroupHeaderView*>(rows.rowView(entry));
        return nullptr;
    }

    double viaHeader(ContainersApp& window, const QString& message, const bool& isError) {
        GroupHeaderView* h = header(window);
        const QList<GroupHeaderView::Button>& buttons = GroupHeaderView::projectButtons();
        int stop = 0;
        while (buttons[stop].action != ProjectAction::stop) ++stop;
        const QPoint at = h->buttonFrames()[stop].center().toPoint();
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(h, Qt::LeftButton, {}, at);
        if (!waitFor([&] { return !message.isEmpty(); }, 120000))
            throw Failure{QStringLiteral("the header's stop did not finish")};
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (isError || !message.startsWith(QStringLiteral("Stopped ")))
            throw Failure{QStringLiteral("the header's stop said: ") + message};
        return ms;
    }

    double viaCli() {
        QProcess cli;
        cli.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer timer;
        timer.start();
        cli.start(m_cli.first(), m_cli.mid(1) + m_names);
        if (!cli.waitForFinished(120000) || cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0)
            throw Failure{m_cli.first() + QStringLiteral(" stop failed: ") +
                          QString::fromLocal8Bit(cli.readAll()).trimmed()};
        return double(timer.nsecsElapsed()) / 1e6;
    }

    QString m_engine, m_socket;
    QStringList m_cli;
    EngineScratch m_scratch;
    QString m_project;
    QStringList m_names;
};

// One engine's figure; false when the run failed (an engine this machine cannot run is no failure).
bool measure(const QString& engine, const QStringList& cliBefore, const QString& figure) {
    const QString program = QStandardPaths::findExecutable(cliBefore.first());
    if (program.isEmpty()) {
        note(cliBefore.first() + QStringLiteral(" is not installed, no figure for ") + engine);
        return true;
    }
    EngineUse use(engine);
    if (use.start().outcome == RealEngine::Outcome::unavailable) {
        note(engine + QStringLiteral(" cannot run on this machine, no figure: ") + use.start().message);
        return true;
    }
    if (!use.isRunning()) {
        note(QStringLiteral("scripts/engine start %1 failed:\n").arg(engine) + use.start().message);
        return false;
    }
    const QString socket = use.socketPath();
    qputenv("DOCKER_HOST", ("unix://" + socket).toUtf8());
    QStringList cli = cliBefore;
    cli.replaceInStrings(QStringLiteral("SOCKET"), socket);
    cli.first() = program;
    try {
        ProjectBench bench(engine, socket, cli);
        std::printf("FIGURE %s %.2f x goal <= 1.1\n", qPrintable(figure), bench.run());
        std::fflush(stdout);
    } catch (const Failure& failure) {
        note(engine + QStringLiteral(": ") + failure.text);
        return false;
    } catch (const engine::DockerError& error) {
        note(engine + QStringLiteral(": ") + error.message());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir scratch;
    qputenv("TOVRA_CONFIG_DIR", scratch.path().toUtf8());
    qputenv("XDG_STATE_HOME", scratch.path().toUtf8());
    bool ok = measure(QStringLiteral("docker"),
                      {QStringLiteral("docker"), QStringLiteral("-H"), QStringLiteral("unix://SOCKET"),
                       QStringLiteral("stop")},
                      QStringLiteral("containers_project_stop_vs_cli"));
    ok = measure(QStringLiteral("podman"),
                 {QStringLiteral("podman"), QStringLiteral("--remote"), QStringLiteral("--url"),
                  QStringLiteral("unix://SOCKET"), QStringLiteral("stop")},
                 QStringLiteral("containers_project_stop_vs_cli_podman")) &&
         ok;
    return ok ? 0 : 1;
}
