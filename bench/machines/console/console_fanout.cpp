// Console fan-out: a guest-side flood relayed by the console server to 8 clients, against socat
// relaying the same stream to one client, in the same run. The flood is `cat FILE` writing into a
// socket pair, the way QEMU writes the guest's console; clients are threads reading their sockets.
// The guest's console is flow-controlled as QEMU's is when its socket is full: the flood is read
// only while the slowest reading client is less than `window` behind (socat's own blocking writes
// do the same for it). socat runs as users run it, with its default 8 KiB blocks; the same run
// also times it moving 64 KiB blocks, as our back end reads, and prints that beside the figures. Without
// that, on two cores the flood outruns eight readers and the server rightly drops them past their bound. A
// stalled client is not a reader and paces nothing: if the server waited on it, the others would wait too,
// and the stalled figure shows it. Prints: console_fanout_vs_socat (our per-client throughput with 8 clients
// over socat's with one), console_stalled_ratio (the others' throughput with one of the 8 never reading, over
// none stalled) and console_rss_growth (peak resident memory over the start).
//   tovra-bench-console FILE [RUNS]
#include "machines/console/ConsoleServer.h"
#include "machines/runtime/VMInstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovra::machines;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int clientCount = 8;
constexpr qsizetype readChunk = 65536; // as the QEMU back end reads its console
constexpr qint64 window = 3 << 20;     // under the 4 MiB bound with the socket's own buffer on top

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A machine whose console output is whatever `cat FILE` writes; reads like the QEMU back end.
class FloodBackend final : public VMBackend {
public:
    explicit FloodBackend(QString file) : m_file(std::move(file)) {}
    ~FloodBackend() override {
        if (m_fd >= 0) ::close(m_fd);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    void configure() override {}
    void start() override {
        QTimer::singleShot(0, this, [this] { emit started(true, {}); });
    }
    bool canRequestStop() const override { return false; }
    bool requestStop() override { return false; }
    bool canStop() const override { return false; }
    void stop() override {}
    bool hasConsoleInput() const override { return false; }
    void writeConsole(const QByteArray&) override {}

    // How far the slowest reader has come.
    std::function<qint64()> slowest;

    void flood() {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        m_pid = spawn({"cat", m_file.toStdString()}, -1, pair[1]);
        ::close(pair[1]);
        m_fd = pair[0];
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
        m_reader = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_reader.get(), &QSocketNotifier::activated, this, [this] { read(); });
        m_resume.setInterval(1);
        QObject::connect(&m_resume, &QTimer::timeout, this, [this] {
            if (m_emitted - slowest() >= window) return;
            m_resume.stop();
            m_reader->setEnabled(true);
        });
    }

private:
    void read() {
        for (;;) {
            if (m_emitted - slowest() >= window) {
                m_reader->setEnabled(false);
                m_resume.start();
                return;
            }
            QByteArray chunk(readChunk, Qt::Uninitialized);
            const ssize_t got = ::recv(m_fd, chunk.data(), size_t(chunk.size()), 0);
            if (got > 0) {
                chunk.truncate(got);
                m_emitted += got;
                emit consoleOutput(chunk);
                continue;
            }
            if (got == 0) m_reader->setEnabled(false);
            return;
        }
    }

    QString m_file;
    qint64 m_emitted = 0;
    QTimer m_resume;
    int m_fd = -1;
    pid_t m_pid = -1;
    std::unique_ptr<QSocketNotifier> m_reader;
};

int connectTo(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    for (int tries = 0; tries < 5000; ++tries) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return -1;
}

// A client reading until `size` bytes came (or the end); when it finished.
struct Reader {
    int fd = -1;
    qint64 size = 0;
    std::atomic<qint64> got{0};
    Clock::time_point done;
    std::atomic<bool> finished{false};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            std::vector<char> buffer(readChunk);
            while (got < size) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                got += n;
            }
            done = Clock::now();
            finished = true;
        });
    }
    ~Reader() {
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
};

void runUntil(const std::function<bool()>& condition) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition()) QCoreApplication::quit();
    });
    poll.start(5);
    QCoreApplication::exec();
}

// Seconds until the last active reader had the whole flood through our server.
double ours(const QString& file, qint64 size, const QString& id, bool withStalled) {
    FloodBackend* backend = nullptr;
    VMConfig config;
    config.id = id;
    config.name = id;
    auto vm = std::make_shared<VMInstance>(config, [&](const VMConfig&) {
        auto made = std::make_unique<FloodBackend>(file);
        backend = made.get();
        return std::unique_ptr<VMBackend>(std::move(made));
    });
    vm->start();
    runUntil([&] { return vm->state().kind == VMState::Kind::running; });
    ConsoleServer* server = ConsoleServer::server(vm);
    if (!server) {
        std::fprintf(stderr, "console bench: no server\n");
        std::exit(1);
    }
    const QByteArray path = QFile::encodeName(server->path());
    std::vector<std::unique_ptr<Reader>> readers;
    int stalled = -1;
    for (int i = 0; i < clientCount; ++i) {
        if (withStalled && i == 0) {
            stalled = connectTo(path);
            continue;
        }
        auto reader = std::make_unique<Reader>();
        reader->fd = connectTo(path);
        reader->size = size;
        readers.push_back(std::move(reader));
    }
    runUntil([&] { return server->clientCount() == clientCount; });

    backend->slowest = [&] {
        qint64 least = size;
        for (auto& reader : readers)
            least = std::min<qint64>(least, reader->got.load());
        return least;
    };
    const Clock::time_point start = Clock::now();
    for (auto& reader : readers)
        reader->start();
    backend->flood();
    runUntil([&] {
        return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->finished.load(); });
    });
    Clock::time_point last = start;
    for (auto& reader : readers) {
        if (reader->got != size) {
            std::fprintf(stderr, "console bench: a reader got %lld of %lld bytes\n",
                         (long long)reader->got.load(), (long long)size);
            std::exit(1);
        }
        last = std::max(last, reader->done);
    }
    if (stalled >= 0) ::close(stalled);
    return std::chrono::duration<double>(last - start).count();
}

// Seconds until one reader had the whole flood through socat.
double socat(const QString& file, qint64 size, const QString& folder, qsizetype block) {
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/socat.sock"));
    ::unlink(path.constData());
    const Clock::time_point start = Clock::now();
    int pipe[2];
    ::pipe2(pipe, O_CLOEXEC);
    const pid_t cat = spawn({"cat", file.toStdString()}, -1, pipe[1]);
    ::close(pipe[1]);
    const pid_t relay =
        spawn({"socat", "-u", "-b", std::to_string(block), "STDIN", "UNIX-LISTEN:" + path.toStdString()},
              pipe[0], -1);
    ::close(pipe[0]);
    Reader reader;
    reader.fd = connectTo(path);
    reader.size = size;
    reader.start();
    reader.thread.join();
    ::waitpid(cat, nullptr, 0);
    ::waitpid(relay, nullptr, 0);
    if (reader.got != size) {
        std::fprintf(stderr, "console bench: socat's reader got %lld of %lld bytes\n",
                     (long long)reader.got.load(), (long long)size);
        std::exit(1);
    }
    return std::chrono::duration<double>(reader.done - start).count();
}

qint64 statusKB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const qint64 size = QFileInfo(file).size();
    QTemporaryDir folder(QStringLiteral("/tmp/tovra-bench-XXXXXX"));
    ConsoleServer::setSocketFolderForTesting(folder.path());
    const qint64 rssBefore = statusKB("VmRSS:");

    std::vector<double> tOurs, tStalled, tSocat, tSocatBig;
    for (int run = 0; run < runs; ++run) {
        tSocat.push_back(socat(file, size, folder.path(), 8192));
        tSocatBig.push_back(socat(file, size, folder.path(), readChunk));
        // Alternating which of the two goes first keeps a busy machine's drift out of their ratio.
        const auto plain = [&] {
            tOurs.push_back(ours(file, size, QStringLiteral("fanout-%1").arg(run), false));
        };
        const auto stalled = [&] {
            tStalled.push_back(ours(file, size, QStringLiteral("stalled-%1").arg(run), true));
        };
        if (run % 2 == 0)
            plain(), stalled();
        else
            stalled(), plain();
    }
    const auto list = [](const std::vector<double>& values) {
        QString text;
        for (const double v : values)
            text += QString::number(v, 'f', 2) + u' ';
        return text.trimmed().toStdString();
    };
    std::fprintf(stderr, "console: seconds ours [%s], one stalled [%s], socat [%s], socat 64 KiB [%s]\n",
                 list(tOurs).c_str(), list(tStalled).c_str(), list(tSocat).c_str(), list(tSocatBig).c_str());
    const double mib = double(size) / (1 << 20);
    const double ourRate = mib / median(tOurs), stalledRate = mib / median(tStalled),
                 socatRate = mib / median(tSocat), socatBigRate = mib / median(tSocatBig);
    std::fprintf(stderr,
                 "console: %.0f MiB; ours to each of %d clients %.0f MiB/s, with one stalled %.0f MiB/s, "
                 "socat to one client %.0f MiB/s (%.0f MiB/s with 64 KiB blocks: ratio %.2f)\n",
                 mib, clientCount, ourRate, stalledRate, socatRate, socatBigRate, ourRate / socatBigRate);
    const double growthMB = double(statusKB("VmHWM:") - rssBefore) * 1024 / 1e6;
    std::printf("FIGURE console_fanout_vs_socat %.2f x goal >= 1.0\n", ourRate / socatRate);
    std::printf("FIGURE console_stalled_ratio %.2f x goal >= 0.9\n", stalledRate / ourRate);
    std::printf("FIGURE console_rss_growth %.1f MB goal <= 40\n", growthMB);
    return 0;
}
