// The memory the CPU and memory history costs: StatsHistory's rings for 1 000 running containers after
// 15 minutes of the poller's samples (one a second each, as the window polls), measured as the growth
// of this process's resident memory from before the first sample (the rings' whole cost: they are
// fixed-size, so it holds for as long as the containers run).
//   FIGURE containers_history_rss_1000 <MB> MB goal <= 8
#include "containers/engine/StatsHistory.h"

#include <QFile>
#include <QSet>
#include <cstdio>
#include <malloc.h>

using namespace tovra::engine;

namespace {

constexpr int containerCount = 1000;

qint64 residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

} // namespace

int main() {
    QStringList ids;
    for (int i = 0; i < containerCount; ++i)
        ids.append(QStringLiteral("%1").arg(i, 64, 16, QChar(u'0')));
    malloc_trim(0);
    const qint64 before = residentKb();
    const std::size_t heapBefore = mallinfo2().uordblks;

    StatsHistory history;
    const qint64 start = 1'000'000;
    const int samples = int(StatsRing::windowMs / 1000) + 1;
    for (int second = 0; second < samples; ++second) {
        for (int i = 0; i < containerCount; ++i) {
            DockerStats stats;
            stats.cpuPercent = (i + second) % 100;
            stats.memoryBytes = (64 + i % 512) * 1024 * 1024;
            history.record(ids[i], stats, start + qint64(second) * 1000);
        }
    }
    const qint64 after = residentKb();
    const std::size_t heapAfter = mallinfo2().uordblks;
    std::fprintf(stderr,
                 "bench-history: %d containers, %d samples each (%d kept by a ring); heap %.1f MB, %zu bytes "
                 "a container\n",
                 containerCount, samples, int(history.points(ids[0], start + qint64(samples) * 1000).size()),
                 double(heapAfter - heapBefore) / 1048576.0, (heapAfter - heapBefore) / containerCount);
    std::printf("FIGURE containers_history_rss_1000 %.1f MB goal <= 8\n", double(after - before) / 1024.0);
    return 0;
}
