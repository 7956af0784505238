// The log window following a container that prints as fast as it can: the real window on a real
// engine, shown under the offscreen platform. A 5 ms timer on the window's thread measures how late
// the event loop answers while the lines pour in (the latency a click or a key would meet), and the
// process's resident memory is sampled every 100 ms against what it held with the window open before
// the flood began (the window's own).
//   tovra-bench-containers-logs-follow SOCKET CONTAINER SECONDS
//   FIGURE logs_follow_ui_latency_ms <p99 ms> ms goal <= 50
//   FIGURE logs_follow_rss_mb <MB above the window's own> MB goal <= 64
// bench/logs-follow.sh starts the container (quiet for its first seconds, then flooding).
#include "containers/window/logs/LogWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovra;

namespace {

qint64 residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = std::min(values.size() - 1, std::size_t(double(values.size()) * share));
    return values[at];
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 4) return std::fprintf(stderr, "usage: %s SOCKET CONTAINER SECONDS\n", argv[0]), 2;
    const int seconds = QByteArray(argv[3]).toInt();
    auto client = std::make_shared<engine::DockerClient>(QString::fromLocal8Bit(argv[1]));
    LogWindow window(client, {{QString::fromLocal8Bit(argv[2]), QString()}},
                     QStringLiteral("bench \u2014 logs"));
    window.show();

    // The window with its first lines, before the container floods.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    const qint64 ownKb = residentKb();

    std::vector<double> lateness;
    qint64 peakKb = ownKb;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, lastSample = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        lateness.push_back(std::max(0.0, double(now - last) / 1e6 - 5.0));
        last = now;
        if (now - lastSample > 100'000'000) {
            peakKb = std::max(peakKb, residentKb());
            lastSample = now;
        }
        if (now > qint64(seconds) * 1'000'000'000) QCoreApplication::quit();
    });
    last = clock.nsecsElapsed();
    // When the window's thread stops answering altogether, the loop never reaches the timer again:
    // a watchdog then reports the stall it sees (a lower bound of every late tick) and ends the run.
    std::atomic<qint64> lastTick{last};
    QObject::connect(&tick, &QTimer::timeout, [&] { lastTick = clock.nsecsElapsed(); });
    std::thread watchdog([&, seconds] {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 20));
        const double stalledMs = double(clock.nsecsElapsed() - lastTick) / 1e6;
        const qint64 nowKb = residentKb();
        std::fprintf(
            stderr, "bench-logs-follow: the window's thread has not answered for %.0f ms; resident %.1f MB\n",
            stalledMs, double(nowKb) / 1024.0);
        std::printf("FIGURE logs_follow_ui_latency_ms %.1f ms goal <= 50\n", stalledMs);
        std::printf("FIGURE logs_follow_rss_mb %.1f MB goal <= 64\n", double(nowKb - ownKb) / 1024.0);
        std::fflush(stdout);
        _exit(0);
    });
    watchdog.detach();
    tick.start();
    QApplication::exec();
    peakKb = std::max(peakKb, residentKb());

    std::fprintf(
        stderr,
        "bench-logs-follow: %zu ticks over %d s; lateness p50 %.1f ms, p99 %.1f ms, worst %.1f ms; %lld "
        "lines held (%lld dropped), %.1f MB in them; resident %.1f MB with the window, %.1f MB at most\n",
        lateness.size(), seconds, percentile(lateness, 0.5), percentile(lateness, 0.99),
        *std::max_element(lateness.begin(), lateness.end()), qlonglong(window.buffer().size()),
        qlonglong(window.buffer().droppedCount()), double(window.buffer().bytes()) / 1048576.0,
        double(ownKb) / 1024.0, double(peakKb) / 1024.0);
    std::printf("FIGURE logs_follow_ui_latency_ms %.1f ms goal <= 50\n", percentile(lateness, 0.99));
    std::printf("FIGURE logs_follow_rss_mb %.1f MB goal <= 64\n", double(peakKb - ownKb) / 1024.0);
    return 0;
}
