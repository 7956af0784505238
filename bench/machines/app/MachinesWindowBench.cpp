// The machines window's reload, driven through the window's own controller (the code the program
// runs) under the offscreen platform, and a helper for bench/machines/app/app.sh:
//   reload          FIGURE machines_reload_200: a reload that finds 200 machine records whose ids all
//                   changed (records read from disk, rows built, laid out and painted), median of runs
//                   in main-thread CPU time, so that other work on a shared machine does not count;
//                   the wall time, and the in-place reload of the same 200 (ids unchanged), go to
//                   standard error
//   records N       writes N stopped machine records into the VMs folder of the environment,
//                   each newer than any record already there
#include "machines/app/MachinesApp.h"
#include "machines/library/VMLibrary.h"
#include "machines/runtime/VMManager.h"
#include "machines/runtime/VMScheduler.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tovra::machines;

namespace {

const QStringList images{QStringLiteral("debian-13"), QStringLiteral("ubuntu-24.04"),
                         QStringLiteral("fedora"), QStringLiteral("debian-12"), QStringLiteral("alpine")};

void writeRecords(const QString& prefix, int count, const QDateTime& after) {
    for (int i = 0; i < count; ++i) {
        VMConfig c;
        c.id = QStringLiteral("%1-%2").arg(prefix).arg(i + 1, 3, 10, QLatin1Char('0'));
        c.name = c.id;
        c.cpus = 1 + i % 4;
        c.memoryMB = 1024 << (i % 3);
        c.diskGB = 20 + 10 * (i % 5);
        c.macAddress = QStringLiteral("52:54:00:%1:%2:%3")
                           .arg(qHash(prefix) & 0xff, 2, 16, QLatin1Char('0'))
                           .arg(i >> 8, 2, 16, QLatin1Char('0'))
                           .arg(i & 0xff, 2, 16, QLatin1Char('0'));
        c.image = images[i % images.size()];
        c.user = QStringLiteral("dev");
        c.created = after.addSecs(i + 1);
        VMLibrary::save(c);
    }
}

// CPU time of the calling thread, in milliseconds.
double threadMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int reload() {
    constexpr int count = 200;
    constexpr int runs = 21;
    QTemporaryDir first, second;
    if (!first.isValid() || !second.isValid()) return std::fprintf(stderr, "no scratch folders\n"), 1;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qputenv("TOVRA_VMS_DIR", QFile::encodeName(first.path()));
    writeRecords(QStringLiteral("alpha"), count, now);
    qputenv("TOVRA_VMS_DIR", QFile::encodeName(second.path()));
    writeRecords(QStringLiteral("beta"), count, now);

    VMManager manager(QemuBackend::factory());
    MachinesApp app(manager, VMScheduler::system(), MachinesApp::currentHost());
    app.view()->resize(920, 560);
    app.view()->show();
    if (!QTest::qWaitForWindowExposed(app.view()))
        return std::fprintf(stderr, "the window never showed\n"), 1;

    // Each run switches to the other folder: every id changes, so every row is built anew.
    std::vector<double> rebuilds, walls, inPlace;
    for (int run = 0; run < runs; ++run) {
        qputenv("TOVRA_VMS_DIR", QFile::encodeName(run % 2 ? second.path() : first.path()));
        QElapsedTimer clock;
        clock.start();
        double cpu = threadMs();
        app.reload();
        QApplication::processEvents(); // what the window shows is painted
        rebuilds.push_back(threadMs() - cpu);
        walls.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (app.rows().size() != count)
            return std::fprintf(stderr, "%lld rows, not %d\n", qlonglong(app.rows().size()), count), 1;

        cpu = threadMs();
        app.reload();
        QApplication::processEvents();
        inPlace.push_back(threadMs() - cpu);
    }
    std::fprintf(stderr,
                 "machines: reload of %d new records %.2f ms wall; in place (ids unchanged) %.2f ms CPU\n",
                 count, median(walls), median(inPlace));
    std::printf("FIGURE machines_reload_200 %.2f ms goal <= 20\n", median(rebuilds));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments().mid(1);
    if (arguments.value(0) == QLatin1String("reload") && arguments.size() == 1) return reload();
    if (arguments.value(0) == QLatin1String("records") && arguments.size() == 2) {
        QDateTime newest = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        for (const VMConfig& c : VMLibrary::all())
            newest = std::max(newest, c.created);
        writeRecords(QStringLiteral("stopped"), arguments[1].toInt(), newest);
        return 0;
    }
    std::fprintf(stderr, "usage: tovra-bench-machines-window reload | records N\n");
    return 2;
}
