// From a click on the Volumes tab to its rows shown, with 500 volumes on the real engines of
// scripts/engine, against curl asking the same socket for "/volumes", alternating in one run. Each
// round is a fresh window (connected and listing its containers before the click), so the tab asks
// for everything as on its first showing: the list, the containers (who mounts what) and the disk
// usage beside them. The rows must not wait for the disk usage, however long it takes.
//   FIGURE containers_volumes_first_rows_vs_curl <median ratio> x goal <= 1.2          (Docker)
//   and the same with _podman for Podman.
#include "BenchLoop.h"
#include "containers/engine/DockerError.h"
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "containers/window/volumes/VolumesTab.h"
#include "shared/ui/FlippedView.h"
#include "support/RealEngine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <vector>

using namespace tovra;
using namespace tovra::test;
using tovra::bench::median;
using tovra::bench::waitFor;

namespace {

// Names pad the index to three digits, so a count above 1000 would still give unique names but of
// uneven length.
constexpr int volumeCount = 500;
// The window goes first in rounds 0, 2, 4, 6 and 8, curl in the other four.
constexpr int rounds = 9;

void note(const QString& text) {
    std::fprintf(stderr, "bench-containers-volumes: %s\n", qPrintable(text));
}

// curl's one request, one process as a user's shell would run it; milliseconds.
double curlTime(const QString& curl, const QString& socket) {
    // The clock starts before the process exists, so curl's launch and exit are part of its time,
    // not just the request.
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(curl, {QStringLiteral("-s"), QStringLiteral("--unix-socket"), socket,
                         QStringLiteral("http://d/volumes")});
    process.waitForFinished(30000);
    return double(timer.nsecsElapsed()) / 1e6;
}

// Gives 0 until at least one volume row is among the live entries, then the number of volume rows
// in the whole list. With 500 volumes and only some of them live, the answer is still 500, so a
// caller can wait for the full list without scrolling.
int volumeRowsShown(ContainersApp& app) {
    RowList& rows = app.rowList();
    bool live = false;
    // The live entries are indexes into entries(), so the kind has to be looked up there.
    for (int entry : rows.liveEntries())
        live = live || rows.entries()[entry].kind == RowModel::Row::Kind::volume;
    if (!live) return 0;
    int count = 0;
    for (const RowModel::Row& row : rows.entries())
        count += row.kind == RowModel::Row::Kind::volume;
    return count;
}

// The volumes made for the run, removed again at its end.
class BenchVolumes {
public:
    BenchVolumes(EngineScratch& scratch, const QString& prefix) : m_scratch(scratch) {
        for (int i = 0; i < volumeCount; ++i) {
            // Index 7 becomes "-007" and 499 becomes "-499".
            const QString name = prefix + QStringLiteral("-%1").arg(i, 3, 10, QChar(u'0'));
            const auto answer = m_scratch.call(
                QStringLiteral("POST"), QStringLiteral("/volumes/create"),
                QJsonDocument(QJsonObject{{QStringLiteral("Name"), name}}).toJson(QJsonDocument::Compact));
            // An answer that reports an error becomes the exception measure() catches, so no round
            // is timed with fewer volumes than planned.
            if (!answer.isSuccess()) throw engine::DockerError(answer.errorMessage());
            // Recorded only after the engine accepted the volume, so the destructor asks for the
            // removal of nothing else.
            m_names << name;
        }
    }
    ~BenchVolumes() {
        // Each removal has its own try block: one that throws does not keep the rest from being
        // tried, and no exception may leave a destructor, which would end the program.
        for (const QString& name : std::as_const(m_names)) {
            try {
                m_scratch.call(QStringLiteral("DELETE"), QStringLiteral("/volumes/") + name);
            } catch (const engine::DockerError&) {
            }
        }
    }
    // A copy would hold the same names and delete the volumes a second time.
    BenchVolumes(const BenchVolumes&) = delete;
    BenchVolumes& operator=(const BenchVolumes&) = delete;

private:
    // Held by reference, so the scratch must outlive this object; measure() declares it first for
    // that reason.
    EngineScratch& m_scratch;
    QStringList m_names;
};

// Prints one engine's figure. True also when the engine cannot run on this machine; false when it
// should have run but a step failed.
bool measure(const QString& engine, const QString& suffix) {
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    EngineUse use(engine);
    if (use.start().outcome == RealEngine::Outcome::unavailable) {
        note(engine + QStringLiteral(" cannot run on this machine, no figure: ") + use.start().message);
        return true;
    }
    // Tested after the unavailable case, so a missing curl counts as a failure only where there is
    // an engine to measure.
    if (!use.isRunning() || curl.isEmpty()) {
        note(QStringLiteral("scripts/engine start %1 failed, or no curl:\n").arg(engine) +
             use.start().message);
        return false;
    }
    const QString socket = use.socketPath();
    // Set before any window is made, and again for each engine, so the window and curl talk to the
    // same socket.
    qputenv("DOCKER_HOST", ("unix://" + socket).toUtf8());
    try {
        EngineScratch scratch(socket);
        // Gives the container list at least one row: the wait for a non-empty list in each round
        // would time out on an engine without containers.
        scratch.runSleeper(scratch.uniqueName(QStringLiteral("tovra-bench-volumes")));
        BenchVolumes volumes(scratch, scratch.uniqueName(QStringLiteral("tovra-bench-volume")));
        const auto listed = scratch.call(QStringLiteral("GET"), QStringLiteral("/volumes"));
        // Volumes that were there before count too: with 3 of them the tab has to show 503 rows,
        // not 500.
        const int inEngine =
            QJsonDocument::fromJson(listed.body).object().value(QStringLiteral("Volumes")).toArray().size();
        note(QStringLiteral("%1: %2 volumes of ours, %3 in the engine")
                 .arg(engine)
                 .arg(volumeCount)
                 .arg(inEngine));

        std::vector<double> ours, theirs, ratios;
        for (int round = 0; round < rounds; ++round) {
            ContainersApp app(Tab::containers);
            app.view()->resize(1200, 800);
            app.view()->show();
            if (!waitFor([&] { return app.connection().isConnected() && !app.rowList().isEmpty(); }, 30000)) {
                note(engine + QStringLiteral(": the window did not list the containers"));
                return false;
            }
            // Lets the event loop run on, so work left from start-up is less likely to fall into
            // the timed click.
            QTest::qWait(300);
            double mine = 0, curls = 0;
            for (int side = 0; side < 2; ++side) {
                // Round 0 compares true with true on side 0, so the window goes first; round 1
                // compares true with false, so curl does.
                if ((side == 0) != (round % 2 == 0)) {
                    curls = curlTime(curl, socket);
                    continue;
                }
                QTabBar* tabs = app.window().tabs();
                QElapsedTimer timer;
                timer.start();
                // The enum's value serves as the tab's index, so Tab and the tab bar must keep the
                // same order.
                QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(int(Tab::volumes)).center());
                if (!waitFor([&] { return volumeRowsShown(app) >= inEngine; }, 30000)) {
                    note(engine + QStringLiteral(": the Volumes tab never showed its rows"));
                    return false;
                }
                // Read before the note is put together, so that formatting and printing stay out
                // of the time.
                mine = double(timer.nsecsElapsed()) / 1e6;
                note(QStringLiteral("%1 round %2: rows %3 ms (disk usage %4)")
                         .arg(engine)
                         .arg(round + 1)
                         .arg(mine, 0, 'f', 1)
                         .arg(app.volumesTab().sizesAnswered() ? QStringLiteral("in")
                                                               : QStringLiteral("still out")));
            }
            ours.push_back(mine);
            theirs.push_back(curls);
            // Both times come from the same round, so a slow spell of the machine tends to weigh
            // on both.
            ratios.push_back(mine / curls);
            // The disk usage still out is the window's own: it ends with the window.
            app.shutdown();
        }
        note(QStringLiteral("%1: rows in %2 ms, curl /volumes %3 ms (medians)")
                 .arg(engine)
                 .arg(median(ours), 0, 'f', 1)
                 .arg(median(theirs), 0, 'f', 1));
        // The median of the ratios, not the ratio of the medians above: 10, 20 and 30 ms against
        // 10, 10 and 40 ms give ratios 1, 2 and 0.75, so 1, where the medians would give 2.
        std::printf("FIGURE containers_volumes_first_rows_vs_curl%s %.2f x goal <= 1.2\n", qPrintable(suffix),
                    median(ratios));
        // Puts the figure out before the next engine's long run, even when stdout is a pipe.
        std::fflush(stdout);
    } catch (const engine::DockerError& error) {
        note(engine + QStringLiteral(": ") + error.message());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform when constructed; a platform the
    // caller has set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir scratch;
    qputenv("TOVRA_CONFIG_DIR", scratch.path().toUtf8());
    qputenv("XDG_STATE_HOME", scratch.path().toUtf8());
    bool ok = measure(QStringLiteral("docker"), QString());
    // measure() stands left of && so that Podman is still measured after Docker failed, while the
    // earlier failure is kept in the exit code.
    ok = measure(QStringLiteral("podman"), QStringLiteral("_podman")) && ok;
    return ok ? 0 : 1;
}
