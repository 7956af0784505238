// tovra-bench-boot-reader: what following a boot's stages costs the console. The guest is the
// scripted QEMU stand-in of the tests writing console text as fast as its socket takes it; the real
// back end reads it and the machine instance keeps it, once with the boot-stage reader following it
// and once without, alternating, several rounds; the figure is the median throughput with the
// reader over the median without.
//   tovra-bench-boot-reader SECONDS_PER_RUN ROUNDS
// Also prints the reader's own speed over a recorded boot console, for scale.
#include "FloodGuest.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/boot/BootReader.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tovra::machines;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    QTemporaryDir root;
    const bench::FloodGuest guest(root);


    // Bytes per second the instance takes in over one run.
    const auto run = [&](bool readsBoot) -> double {
        VMInstance vm(guest.config, guest.factory());
        vm.setReadsBoot(readsBoot);
        qint64 bytes = 0;
        vm.addListener(QUuid::createUuid(), [&](const QByteArray& chunk) { bytes += chunk.size(); });
        vm.start();
        if (!QTest::qWaitFor([&] { return vm.state().kind == VMState::Kind::running; }, 10000)) {
            std::fprintf(stderr, "boot-reader: the stand-in did not start: %s\n",
                         qPrintable(vm.state().description()));
            std::exit(1);
        }
        QTest::qWait(300); // to full speed first
        const qint64 before = bytes;
        QElapsedTimer elapsed;
        elapsed.start();
        QTest::qWait(int(seconds * 1000));
        const double rate = double(bytes - before) / (elapsed.nsecsElapsed() / 1e9);
        if (readsBoot && !vm.bootProgress()) {
            std::fprintf(stderr, "boot-reader: the reader was not following the boot\n");
            std::exit(1);
        }
        vm.forceStop();
        (void)QTest::qWaitFor([&] { return !vm.state().isActive(); }, 10000);
        return rate;
    };

    std::vector<double> with, without;
    for (int i = 0; i < rounds; ++i) {
        // Alternating, so a neighbour's load on the shared cores falls on both sides alike.
        without.push_back(run(false));
        with.push_back(run(true));
        std::fprintf(stderr, "boot-reader: round %d: without %.0f MB/s, with %.0f MB/s\n", i + 1,
                     without.back() / 1e6, with.back() / 1e6);
    }

    // The reader alone over a real boot's console, repeated: the worst case, every line a candidate.
    QFile recorded(QStringLiteral(TOVRA_SOURCE_DIR "/tests/machines/runtime/fixtures/debian-12-project-guest.console"));
    if (recorded.open(QIODevice::ReadOnly)) {
        const QByteArray boot = recorded.readAll();
        QElapsedTimer elapsed;
        elapsed.start();
        qint64 fed = 0;
        int stages = 0;
        while (elapsed.elapsed() < 1000) {
            BootReader reader;
            reader.onStage = [&](BootStage) { ++stages; };
            for (qsizetype at = 0; at < boot.size(); at += 4096) {
                reader.feed(QByteArrayView(boot).sliced(at, std::min<qsizetype>(4096, boot.size() - at)));
            }
            fed += boot.size();
        }
        std::fprintf(stderr, "boot-reader: the reader alone over a recorded boot: %.0f MB/s (%d stages)\n",
                     fed / (elapsed.nsecsElapsed() / 1e9) / 1e6, stages);
    }

    std::fprintf(stderr, "boot-reader: median without %.0f MB/s, with %.0f MB/s\n", median(without) / 1e6,
                 median(with) / 1e6);
    std::printf("FIGURE machines_boot_reader_cost %.3f x goal >= 0.98\n", median(with) / median(without));
    return 0;
}
