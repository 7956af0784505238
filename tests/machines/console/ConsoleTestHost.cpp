// A stand-in for the graphical program in console tests and benchmarks: serves one fake machine's
// console and takes orders on standard input, one per line. Its guest echoes what is typed.
//   start | complete | stop | poweroff | fail MESSAGE   drive the machine
//   print TEXT          the guest prints TEXT (C escapes \r \n \xHH)
//   flood N [CHUNK]     the guest prints N bytes, CHUNK (default 65536) per turn of the event loop
//   runs | clients      answer "runs N" / "clients N"
//   ping                answer "pong"
//   quit                leave (every client sees its connection end)
// It announces "listening PATH" (or "no server"), every state ("state DESCRIPTION"), every change
// in the number of clients ("clients N") and the end of a flood ("flooded N").
// Arguments: socket folder, machine id, display name, and "running" to begin with a running
// machine whose history holds "boot\r\n".
#include "FakeBackend.h"
#include "machines/console/ConsoleServer.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMNotifications.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace tovra::machines;
using namespace tovra::machines::test;

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray unescape(const QByteArray& text) {
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'r')
            out += '\r';
        else if (next == 'n')
            out += '\n';
        else if (next == 'x' && i + 2 < text.size()) {
            out += char(text.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else
            out += next;
    }
    return out;
}

// The guest's flood, one chunk per turn of the event loop, as a real console's output arrives.
void flood(FakeBackends& backends, const QString& id, qint64 left, qsizetype chunkSize, qint64 total) {
    FakeBackend* vm = backends.last(id);
    if (left <= 0 || !vm) {
        say("flooded " + QByteArray::number(total - std::max<qint64>(left, 0)));
        return;
    }
    const qsizetype size = qsizetype(std::min<qint64>(left, chunkSize));
    static QByteArray pattern;
    if (pattern.size() < size) {
        pattern.resize(size);
        for (qsizetype i = 0; i < size; ++i)
            pattern[i] = char('a' + i % 26);
    }
    vm->print(pattern.left(size));
    QTimer::singleShot(0, [&backends, id, left, size, chunkSize, total] {
        flood(backends, id, left - size, chunkSize, total);
    });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: %s FOLDER ID NAME [running]\n", argv[0]);
        return 2;
    }
    ConsoleServer::setSocketFolderForTesting(args[1]);
    VMConfig config;
    config.id = args[2];
    config.name = args[3];

    FakeBackends backends;
    backends.behaviour.autoStart = false;
    backends.behaviour.powersOffOnRequest = false;
    backends.behaviour.autoStopCompletes = false;
    auto vm = std::make_shared<VMInstance>(config, backends.factory());
    if (args.size() > 4 && args[4] == QLatin1String("running")) {
        vm->start();
        backends.last(config.id)->completeStart();
        backends.last(config.id)->print("boot\r\n");
    }
    // From here on a start completes by itself, as typing Enter into an idle machine expects.
    backends.behaviour.autoStart = true;

    QObject::connect(&VMNotifications::instance(), &VMNotifications::vmsDidChange, &app,
                     [&](const QString&) { say("state " + vm->state().description().toUtf8()); });
    ConsoleServer* server = ConsoleServer::server(vm);
    if (!server) {
        say("no server");
        return 1;
    }
    QObject::connect(server, &ConsoleServer::clientsChanged, &app,
                     [&] { say("clients " + QByteArray::number(server->clientCount())); });
    say("listening " + server->path().toUtf8());

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            const qsizetype space = line.indexOf(' ');
            const QByteArray word = space < 0 ? line : line.left(space);
            const QByteArray rest = space < 0 ? QByteArray() : line.mid(space + 1);
            FakeBackend* run = backends.last(config.id);
            if (word == "start")
                vm->start();
            else if (word == "complete" && run)
                run->completeStart();
            else if (word == "stop")
                vm->stop(30);
            else if (word == "poweroff" && run)
                run->guestPowersOff();
            else if (word == "fail" && run)
                run->failWith(QString::fromUtf8(rest));
            else if (word == "print" && run)
                run->print(unescape(rest));
            else if (word == "flood") {
                const QList<QByteArray> parts = rest.split(' ');
                const qint64 total = parts.value(0).toLongLong();
                const qsizetype chunk = parts.size() > 1 ? parts[1].toLongLong() : 65536;
                flood(backends, config.id, total, chunk, total);
            } else if (word == "runs")
                say("runs " + QByteArray::number(backends.runs(config.id)));
            else if (word == "clients")
                say("clients " + QByteArray::number(server->clientCount()));
            else if (word == "ping")
                say("pong");
            else if (word == "quit")
                app.quit();
        }
    });
    return app.exec();
}
