// tovra-bench-console-flood: how late the program's event loop runs while a guest floods its
// console at full speed and two console clients read. The guest is the scripted QEMU stand-in of
// the tests writing console text as fast as its socket takes it; the real back end reads it, the
// real console server fans it out to two reading clients (threads). A 10 ms timer on the main
// thread stands for the window: its lateness is what a user feels.
//   tovra-bench-console-flood SECONDS
// Prints FIGURE machines_console_flood_ui_latency_ms (p99 lateness), and the bytes relayed.
#include "FloodGuest.h"
#include "machines/console/ConsoleServer.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/qemu/QemuBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovra::machines;

namespace {

int connectTo(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    QTemporaryDir root;
    const bench::FloodGuest guest(root);
    ConsoleServer::setSocketFolderForTesting(root.filePath("run"));

    auto vm = std::make_shared<VMInstance>(guest.config, guest.factory());
    ConsoleServer* server = ConsoleServer::server(vm);
    if (!server) {
        std::fprintf(stderr, "console-flood: no console server\n");
        return 1;
    }
    std::atomic<bool> done{false};
    std::atomic<qint64> received[2] = {0, 0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        const int fd = connectTo(QFile::encodeName(server->path()));
        if (fd < 0) return 1;
        clients.emplace_back([fd, &done, &count = received[i]] {
            std::vector<char> buffer(1 << 16);
            while (!done) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                count += got;
            }
            ::close(fd);
        });
    }
    vm->start();
    if (!QTest::qWaitFor([&] { return vm->state().kind == VMState::Kind::running; }, 10000)) {
        std::fprintf(stderr, "console-flood: the stand-in did not start: %s\n",
                     qPrintable(vm->state().description()));
        return 1;
    }
    // Let the flood reach full speed first.
    QTest::qWait(500);

    std::vector<double> lateness;
    QElapsedTimer since;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (since.isValid()) lateness.push_back(std::max(0.0, since.nsecsElapsed() / 1e6 - 10.0));
        since.restart();
    });
    const qint64 before = received[0] + received[1];
    tick.start();
    QTest::qWait(int(seconds * 1000));
    tick.stop();
    const qint64 relayed = received[0] + received[1] - before;
    // A client too slow for the flood is dropped past its bound; then the fan-out was not measured.
    const int stillServed = server->clientCount();
    done = true;
    vm->forceStop();
    (void)QTest::qWaitFor([&] { return !vm->state().isActive(); }, 10000);
    for (auto& client : clients)
        client.join();

    std::sort(lateness.begin(), lateness.end());
    const double p99 =
        lateness.empty() ? 0 : lateness[std::min(lateness.size() - 1, lateness.size() * 99 / 100)];
    const double p50 = lateness.empty() ? 0 : lateness[lateness.size() / 2];
    std::fprintf(stderr,
                 "console-flood: %zu ticks, lateness p50 %.2f ms p99 %.2f ms; %.0f MB/s to each of 2 "
                 "clients, %d still "
                 "served at the end\n",
                 lateness.size(), p50, p99, relayed / 2.0 / seconds / 1e6, stillServed);
    std::printf("FIGURE machines_console_flood_ui_latency_ms %.1f ms goal <= 50\n", p99);
    return 0;
}
