// From a click on a container's name to the details pane filled with its inspect answer, against
// curl asking the engine the same two things (the container's and its image's inspect) on the real
// engines of scripts/engine, alternating in one run. The pane's time is the window's whole path:
// the click, two exchanges on the request pool, the decode and the pane's widgets built and laid out.
//   FIGURE containers_details_open_ms <median ms> ms goal <= 50                   (Docker)
//   FIGURE containers_details_open_vs_curl <median ratio> x goal <= 1.1           (Docker)
//   and the same with _podman for Podman.
#include "BenchLoop.h"
#include "containers/engine/DockerError.h"
#include "containers/window/ContainerRowView.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "containers/window/details/DetailsPane.h"
#include "shared/ui/FlippedView.h"
#include "support/RealEngine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <vector>

using namespace tovra;
using namespace tovra::test;
using tovra::bench::median;
using tovra::bench::waitFor;

namespace {

constexpr int rounds = 15;

void note(const QString& text) {
    std::fprintf(stderr, "bench-containers-details: %s\n", qPrintable(text));
}

// curl's two requests, one process each as a user's shell would run them; milliseconds.
double curlTime(const QString& curl, const QString& socket, const QString& name, const QString& imageID) {
    QElapsedTimer timer;
    timer.start();
    for (const QString& path : {QStringLiteral("/containers/") + name + QStringLiteral("/json"),
                                QStringLiteral("/images/") + imageID + QStringLiteral("/json")}) {
        QProcess process;
        process.start(curl, {QStringLiteral("-s"), QStringLiteral("--unix-socket"), socket,
                             QStringLiteral("http://d") + path});
        process.waitForFinished(10000);
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

ContainerRowView* rowOf(ContainersApp& app, const QString& name) {
    RowList& rows = app.rowList();
    for (int entry = 0; entry < rows.entries().size(); ++entry)
        if (rows.entries()[entry].kind == RowModel::Row::Kind::container &&
            rows.containerAt(entry).name() == name)
            return qobject_cast<ContainerRowView*>(rows.rowView(entry));
    return nullptr;
}

bool measure(const QString& engine, const QString& suffix) {
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    EngineUse use(engine);
    if (use.start().outcome == RealEngine::Outcome::unavailable) {
        note(engine + QStringLiteral(" cannot run on this machine, no figure: ") + use.start().message);
        return true;
    }
    if (!use.isRunning() || curl.isEmpty()) {
        note(QStringLiteral("scripts/engine start %1 failed, or no curl:\n").arg(engine) +
             use.start().message);
        return false;
    }
    const QString socket = use.socketPath();
    qputenv("DOCKER_HOST", ("unix://" + socket).toUtf8());
    try {
        EngineScratch scratch(socket);
        const QString name = scratch.uniqueName(QStringLiteral("tovra-bench-details"));
        scratch.runSleeper(name,
                           QJsonObject{{QStringLiteral("Env"), QJsonArray{QStringLiteral("MODE=bench")}}});
        ContainersApp app(Tab::containers);
        app.view()->resize(1200, 800);
        app.view()->show();
        if (!waitFor([&] { return rowOf(app, name) != nullptr; }, 20000)) {
            note(engine + QStringLiteral(": the container's row never showed"));
            return false;
        }
        std::vector<double> ours, ratios;
        for (int round = 0; round < rounds; ++round) {
            app.closeDetails();
            ContainerRowView* row = rowOf(app, name);
            QElapsedTimer timer;
            timer.start();
            QTest::mouseClick(row, Qt::LeftButton, {}, row->geometry().name.center().toPoint());
            // Filled: the answer's record is shown and its sections are built.
            if (!waitFor(
                    [&] {
                        return app.detailsPane().details() &&
                               app.detailsPane().valueLabel("Environment", "MODE");
                    },
                    10000)) {
                note(engine + QStringLiteral(": the pane never filled"));
                return false;
            }
            const double mine = double(timer.nsecsElapsed()) / 1e6;
            const double theirs = curlTime(curl, socket, name, app.detailsPane().details()->imageID);
            ours.push_back(mine);
            ratios.push_back(mine / theirs);
        }
        std::printf("FIGURE containers_details_open_ms%s %.1f ms goal <= 50\n", qPrintable(suffix),
                    median(ours));
        std::printf("FIGURE containers_details_open_vs_curl%s %.2f x goal <= 1.1\n", qPrintable(suffix),
                    median(ratios));
        std::fflush(stdout);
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
    bool ok = measure(QStringLiteral("docker"), QString());
    ok = measure(QStringLiteral("podman"), QStringLiteral("_podman")) && ok;
    return ok ? 0 : 1;
}
