// One keystroke in the containers window's filter field over 10 000 listed containers, as the user
// meets it: the window's controller connected to bench/fake-engine.py (10 000 containers, the same
// stand-in the program's memory figures use), shown under the offscreen platform, and keys typed into
// the shown filter field. A keystroke's time runs from the key press to the end of the event-loop pass
// after it: the list narrowed, its rows planned and laid out, the document resized, the rows in view
// rebound and painted.
// Queries as users type them, typed one character at a time and then deleted one at a time with
// Backspace: a name fragment, "status:running", "project:NAME", an id's start.
//   FIGURE containers_filter_keystroke_10000 <p95 ms> ms goal <= 5
// The figure is the 95th percentile of the main thread's CPU time per keystroke (immune to other jobs
// on the machine's shared cores); the wall times are printed beside it.
#include "containers/window/ContainersApp.h"
#include "containers/window/ContainersWindowView.h"
#include "containers/window/EngineConnection.h"
#include "containers/window/RowList.h"
#include "shared/ui/FlippedView.h"

#include "BenchLoop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using namespace tovra;

using tovra::bench::waitFor;

namespace {

constexpr int containerCount = 10000;
constexpr int passes = 3;

void note(const QString& text) {
    std::fprintf(stderr, "bench-containers-filter: %s\n", qPrintable(text));
}

double threadMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = std::min(values.size() - 1, std::size_t(double(values.size()) * share));
    return values[at];
}

// The pause between keys of someone typing quickly, during which the window's own work (the 3-second
// refresh, statistics polls) runs as it would.
void betweenKeys() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 40)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

struct Keystroke {
    double cpuMs;
    double wallMs;
    double handledMs; // the key's own handling: the list narrowed and the window laid out, unpainted
};

Keystroke timedKey(QLineEdit* field, Qt::Key key, char text) {
    QElapsedTimer wall;
    wall.start();
    const double start = threadMs();
    if (key == Qt::Key_Backspace)
        QTest::keyClick(field, key);
    else
        QTest::keyClick(field, text);
    const double handled = threadMs() - start;
    QApplication::processEvents();
    return {threadMs() - start, double(wall.nsecsElapsed()) / 1e6, handled};
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir scratch;
    const QString socket = scratch.filePath(QStringLiteral("fake.sock"));
    QProcess engine;
    engine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    engine.start(QStringLiteral("python3"), {QStringLiteral(TOVRA_SOURCE_DIR "/bench/fake-engine.py"), socket,
                                             QString::number(containerCount)});
    if (!engine.waitForReadyRead(30000) || !engine.readLine().startsWith("ready")) {
        note(QStringLiteral("the fake engine did not start"));
        return 1;
    }
    const auto stopEngine = qScopeGuard([&] {
        engine.kill();
        engine.waitForFinished();
    });
    qputenv("TOVRA_CONFIG_DIR", scratch.path().toUtf8());
    qputenv("XDG_STATE_HOME", scratch.path().toUtf8());
    qputenv("DOCKER_HOST", ("unix://" + socket).toUtf8());

    ContainersApp window(Tab::containers);
    window.view()->resize(1000, 700);
    window.view()->show();
    RowList& rows = window.rowList();
    if (!waitFor([&] { return rows.selectableCount() == containerCount; }, 60000)) {
        note(QStringLiteral("the window did not list %1 containers (%2 rows)")
                 .arg(containerCount)
                 .arg(rows.selectableCount()));
        return 1;
    }
    QLineEdit* field = window.window().filterField();
    if (!field->isVisible()) {
        note(QStringLiteral("the filter field is not shown"));
        return 1;
    }
    field->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();

    // Names are "project-NNNN-service-S-1" and "standalone-N"; ids are 64 hex digits.
    const QList<QByteArray> queries{"service-3", "status:running", "project:0042", "standalone-77", "0000000"};
    std::vector<double> cpu, wall, handled;
    int narrowest = containerCount;
    for (int pass = 0; pass < passes; ++pass) {
        for (const QByteArray& query : queries) {
            for (char c : query) {
                betweenKeys();
                const Keystroke k = timedKey(field, Qt::Key_unknown, c);
                cpu.push_back(k.cpuMs);
                wall.push_back(k.wallMs);
                handled.push_back(k.handledMs);
                narrowest = std::min(narrowest, rows.selectableCount());
            }
            if (field->text() != QString::fromLatin1(query)) {
                note(QStringLiteral("the field reads \"%1\" after typing \"%2\"")
                         .arg(field->text(), QString::fromLatin1(query)));
                return 1;
            }
            for (qsizetype i = 0; i < query.size(); ++i) {
                betweenKeys();
                const Keystroke k = timedKey(field, Qt::Key_Backspace, 0);
                cpu.push_back(k.cpuMs);
                wall.push_back(k.wallMs);
                handled.push_back(k.handledMs);
            }
            if (rows.selectableCount() != containerCount) {
                note(QStringLiteral("an empty filter lists %1 rows").arg(rows.selectableCount()));
                return 1;
            }
        }
    }
    if (narrowest == containerCount) {
        note(QStringLiteral("no query narrowed the list"));
        return 1;
    }
    note(QStringLiteral("%1 keystrokes over %2 containers: main-thread CPU median %3 ms, p95 %4 ms, worst %5 "
                        "ms (of which the key's handling before painting: median %8 ms); wall median %6 ms, p95 %7 ms")
             .arg(cpu.size())
             .arg(containerCount)
             .arg(percentile(cpu, 0.5), 0, 'f', 2)
             .arg(percentile(cpu, 0.95), 0, 'f', 2)
             .arg(percentile(cpu, 1.0), 0, 'f', 2)
             .arg(percentile(wall, 0.5), 0, 'f', 2)
             .arg(percentile(wall, 0.95), 0, 'f', 2)
             .arg(percentile(handled, 0.5), 0, 'f', 2));
    std::printf("FIGURE containers_filter_keystroke_10000 %.2f ms goal <= 5\n", percentile(cpu, 0.95));
    return 0;
}
