// tovra-bench-snapshot: a snapshot of a stopped machine with a 10 GiB disk holding 1 GiB of data in
// 64 scattered pieces, made in FOLDER (which should be empty), for bench/machines.sh.
//   reflink FOLDER  the median time of a snapshot, on a file system that shares blocks:
//                   FIGURE machines_snapshot_reflink_ms … goal <= 50
//   copy FOLDER     the median time of a snapshot against `cp --sparse=always` of the same disk,
//                   alternating: FIGURE machines_snapshot_copy_vs_cp … x goal <= 1.0, and against
//                   cp followed by `sync` of the copy: FIGURE machines_snapshot_copy_vs_cp_synced
// The figure's value is also checked: the snapshot's disk must equal the machine's.
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "machines/library/disks/SnapshotStore.h"
#include "machines/library/records/VMFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tovra::machines;

namespace {

constexpr qint64 MiB = qint64(1) << 20;
constexpr int runs = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

VMConfig makeMachine(const QString& folder) {
    qputenv("TOVRA_VMS_DIR", QFile::encodeName(folder + QStringLiteral("/vms")));
    VMConfig config;
    config.id = QStringLiteral("bench");
    config.name = QStringLiteral("bench");
    config.cpus = 1;
    config.memoryMB = 512;
    config.diskGB = 10;
    config.macAddress = QStringLiteral("52:54:00:00:00:01");
    config.image = QStringLiteral("debian-12");
    config.user = QStringLiteral("dev");
    config.created = QDateTime::currentDateTimeUtc();
    VMLibrary::save(config);
    const QString machine = QDir(VMLibrary::directory()).filePath(config.id);
    QFile disk(QDir(machine).filePath(VMFiles::disk));
    if (!disk.open(QIODevice::WriteOnly)) throw VMError(disk.errorString());
    disk.resize(10 * 1024 * MiB);
    // 64 pieces of 16 MiB, one every 160 MiB: data and holes alternate as in a used guest disk.
    QByteArray piece(16 * MiB, Qt::Uninitialized);
    for (int i = 0; i < 64; ++i) {
        QRandomGenerator(quint32(i)).fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
        disk.seek(qint64(i) * 160 * MiB);
        disk.write(piece);
    }
    disk.close();
    QFile vars(QDir(machine).filePath(VMFiles::efiVars));
    vars.open(QIODevice::WriteOnly);
    vars.write(QByteArray(4 * MiB, '\0'));
    vars.close();
    QProcess::execute(QStringLiteral("sync"), {});
    return config;
}

double takeOnce(const VMConfig& config, bool& instant, bool check) {
    QElapsedTimer clock;
    clock.start();
    const Snapshot snapshot = SnapshotStore::take(config, QStringLiteral("bench"));
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    instant = snapshot.instant;
    const QString machine = QDir(VMLibrary::directory()).filePath(config.id);
    const QString copy = machine + QStringLiteral("/snapshots/") + snapshot.folder + QStringLiteral("/disk.img");
    if (check && QProcess::execute(QStringLiteral("cmp"), {QStringLiteral("-s"), QDir(machine).filePath(VMFiles::disk), copy}) != 0)
        throw VMError(QStringLiteral("the snapshot's disk differs from the machine's"));
    SnapshotStore::remove(config, snapshot);
    return ms;
}

// `synced`: the copy is also flushed to the disk (`sync FILE`), as a snapshot is before it counts.
double cpOnce(const VMConfig& config, const QString& folder, bool synced) {
    const QString machine = QDir(VMLibrary::directory()).filePath(config.id);
    const QString target = folder + QStringLiteral("/cp-disk.img");
    QFile::remove(target);
    QElapsedTimer clock;
    clock.start();
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), QDir(machine).filePath(VMFiles::disk), target}) != 0)
        throw VMError(QStringLiteral("cp failed"));
    if (synced) QProcess::execute(QStringLiteral("sync"), {target});
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    QFile::remove(target);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() != 2 || (arguments[0] != u"reflink"_qs && arguments[0] != u"copy"_qs)) {
        std::fputs("usage: tovra-bench-snapshot reflink|copy FOLDER\n", stderr);
        return 2;
    }
    try {
        const VMConfig config = makeMachine(arguments[1]);
        bool instant = false;
        std::vector<double> ours, cp, cpSynced;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(takeOnce(config, instant, i == 0));
            if (arguments[0] == u"copy"_qs) {
                cp.push_back(cpOnce(config, arguments[1], false));
                cpSynced.push_back(cpOnce(config, arguments[1], true));
            }
        }
        if (arguments[0] == u"reflink"_qs) {
            if (!instant) throw VMError(QStringLiteral("the file system did not share blocks"));
            std::printf("FIGURE machines_snapshot_reflink_ms %.1f ms goal <= 50\n", median(ours));
        } else {
            // A snapshot is flushed to the disk before it is renamed into place; cp is not. The
            // figure is against cp as the goal names it; the line before it says what flushing costs.
            std::fprintf(stderr, "snapshot %.0f ms, cp --sparse=always %.0f ms, cp + sync of the copy %.0f ms (medians of %d)\n",
                         median(ours), median(cp), median(cpSynced), runs);
            std::printf("FIGURE machines_snapshot_copy_vs_cp_synced %.2f x goal <= 1.0\n", median(ours) / median(cpSynced));
            std::printf("FIGURE machines_snapshot_copy_vs_cp %.2f x goal <= 1.0\n", median(ours) / median(cp));
        }
    } catch (const VMError& error) {
        std::fprintf(stderr, "tovra-bench-snapshot: %s\n", qPrintable(error.message()));
        return 1;
    }
    return 0;
}
