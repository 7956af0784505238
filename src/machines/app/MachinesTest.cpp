/*
 * Takes a machine from creation to a command over SSH in one coroutine and writes each result to a
 * log file. run() queues check() on the event loop; check() creates the machine, starts it, waits
 * for its prompt, talks to its console through a second process of this same program, and then
 * tries SSH. Its waits are co_awaits, so the event loop goes on serving the machine between steps.
 * A step that merely gives a bad result is logged and the check continues, while an exception
 * skips to the one handler at the end, which logs it before the quit is requested.
 */
#include "MachinesTest.h"

#include "MachinesApp.h"
#include "MachinesAppDelegate.h"
#include "SSHCommand.h"
#include "machines/console/ConsoleFilter.h"
#include "machines/console/ConsoleServer.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/base/VMError.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/library/images/NetworkError.h"
#include "machines/library/records/VMFiles.h"
#include "machines/runtime/VMInstance.h"
#include "machines/runtime/VMManager.h"
#include "shared/core/OffThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <unistd.h>

namespace tovra::machines::MachinesTest {

namespace {

using namespace std::chrono_literals;

const QString machineName = QStringLiteral("t-tovra");
// The guest's shell expands $(uname -s), so "TOVRA-CONSOLE-OK Linux" in the output shows that the
// command ran. The terminal's echo of the typed line still holds the unexpanded text and does not
// match.
const QByteArray probe = "echo TOVRA-CONSOLE-OK $(uname -s)\n";

// One line per step, appended as it happens so a check that hangs still shows how far it came.
class Log {
public:
    // Opening with Truncate drops the lines of an earlier run; line() only appends after that.
    explicit Log(QString path) : m_path(std::move(path)) {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.close();
    }
    // The file is opened and closed again for each line, so the text has left the program's
    // buffers before the next step begins.
    void line(const QString& text) const {
        QFile file(m_path);
        // A log that cannot be opened loses its line but does not stop the check.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
        file.write(text.toUtf8() + '\n');
    }

private:
    QString m_path;
};

// The two error types that carry a QString give their own message; what() serves for other
// exceptions and is read in the local encoding.
QString description(const std::exception& error) {
    if (const auto* vm = dynamic_cast<const VMError*>(&error)) return vm->message();
    if (const auto* network = dynamic_cast<const NetworkError*>(&error)) return network->message();
    return QString::fromLocal8Bit(error.what());
}

// The text in double quotes with control characters, quotes and backslashes escaped.
QString quoted(const QString& text) {
    QString result = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\n':
            result += QStringLiteral("\\n");
            break;
        case '\r':
            result += QStringLiteral("\\r");
            break;
        case '\t':
            result += QStringLiteral("\\t");
            break;
        case '"':
            result += QStringLiteral("\\\"");
            break;
        case '\\':
            result += QStringLiteral("\\\\");
            break;
        default:
            if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
                result += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                result += c;
        }
    }
    return result + QLatin1Char('"');
}

// The parameters are values because the coroutine outlives the lambda that starts it. The QPointer
// turns null when the delegate is destroyed during a wait, which is why it is tested again after
// waits.
QCoro::Task<> check(QPointer<MachinesAppDelegate> delegate, Log log, QString image) {
    VMManager& manager = delegate->manager();
    try {
        // Named, not temporaries: g++ 12 destroys temporaries made in a co_await expression twice.
        const VMLibrary::Progress ignored = [](const QString&, std::optional<double>) {};
        // Known to the quit gate like a creation from the form: a quit or signal meanwhile stops it.
        MachinesApp* machines = delegate->machines();
        // Without a machines object there is nothing to register the creation with, so a plain
        // token takes its place and create() is called the same way.
        const std::shared_ptr<Cancellation> cancellation =
            machines ? machines->creation().begin(machineName) : std::make_shared<Cancellation>();
        QCoro::Task<VMConfig> creation = VMLibrary::create(machineName, 2, 2048, 10, image, ignored,
                                                           MachinesApp::loginName().toLower(), cancellation);
        // The error is held back instead of being handled in the inner catch, so that end() is
        // called after success and failure alike before the rethrow reaches the outer handler.
        std::optional<VMConfig> made;
        std::exception_ptr failed;
        try {
            made = co_await std::move(creation);
        } catch (...) {
            failed = std::current_exception();
        }
        if (delegate && delegate->machines()) delegate->machines()->creation().end(made ? made->id : QString());
        if (failed) std::rethrow_exception(failed);
        const VMConfig record = *made;
        log.line(QStringLiteral("created ") + record.id);
        const std::shared_ptr<VMInstance> vm = manager.instance(record.id);
        if (!vm) throw VMError(QStringLiteral("The new machine is not in the registry."));

        ConsoleServer* server = ConsoleServer::server(vm);
        if (!server) {
            log.line(QStringLiteral("FAIL no console server"));
            // Returning here bypasses the request at the end of the function, so this path has to
            // ask for the quit itself.
            if (delegate) delegate->requestQuit();
            co_return;
        }
        const QString socket = server->path();
        log.line(QStringLiteral("socket ") + socket);
        vm->start();

        // The guest logs in as the user who runs the check; root's shell prompt ends in "# ", not "$ ".
        const QString prompt = ::geteuid() == 0 ? QStringLiteral("# ") : QStringLiteral("$ ");
        // The prompt is looked for anywhere in the history, so it still counts when more output
        // has followed it.
        const auto promptSeen = [vm, prompt] {
            return QString::fromUtf8(vm->consoleHistory()).contains(prompt);
        };
        // 240 waits of half a second make about two minutes. A prompt that does not come by then
        // is logged as false, and the console and SSH steps still run.
        for (int poll = 0; poll < 240 && !promptSeen(); ++poll)
            co_await QCoro::sleepFor(500ms);
        if (!delegate) co_return;
        log.line(QStringLiteral("prompt seen: ") +
                 (promptSeen() ? QStringLiteral("true") : QStringLiteral("false")));

        // The console through a real client process, as a terminal window would run it.
        QProcess client;
        client.setProgram(QCoreApplication::applicationFilePath());
        // MachinesOptions::check() lets "--console" through only as the first argument, so it has
        // to stay ahead of the socket and the name.
        client.setArguments({QStringLiteral("--console"), socket, vm->config().name});
        client.setProcessChannelMode(QProcess::SeparateChannels);
        client.start();
        if (!co_await qCoro(client).waitForStarted(10000)) throw VMError(client.errorString());
        // The pauses are fixed: a second before typing and three for the answer. A reply that has
        // not arrived by the time the client ends is missing from the output read below.
        co_await QCoro::sleepFor(1s);
        client.write(probe);
        co_await QCoro::sleepFor(3s);
        client.closeWriteChannel();
        client.terminate();
        // A process can ignore terminate(), so a client still running after five seconds is
        // killed. The second wait lets QProcess notice its end before the output is read.
        if (!co_await qCoro(client).waitForFinished(5000)) {
            client.kill();
            co_await qCoro(client).waitForFinished(5000);
        }
        if (!delegate) co_return;
        const QByteArray output = client.readAllStandardOutput();
        // The log may be read on a terminal: the guest's bytes reach it through the console filter
        // as they would a console window.
        std::string shown;
        ConsoleFilter().filter(std::string_view(output.constData(), std::size_t(output.size())), shown);
        const QString text = QString::fromUtf8(shown.data(), qsizetype(shown.size()));
        // The count is of the raw bytes, while the round trip and the tail are taken from the
        // filtered text.
        log.line(QStringLiteral("client got ") + QString::number(output.size()) +
                 QStringLiteral(" bytes; round trip: ") +
                 (text.contains(QStringLiteral("TOVRA-CONSOLE-OK Linux")) ? QStringLiteral("true")
                                                                          : QStringLiteral("false")));
        log.line(QStringLiteral("client tail: ") + quoted(text.right(400)));

        QString address;
        // A first boot offers SSH only once the guest has printed its host keys, late in its boot.
        for (int poll = 0; poll <= 200; ++poll) {
            if (vm->state().kind == VMState::Kind::running) address = vm->address();
            // Leaving at poll 200 before the sleep gives 201 looks with 200 waits between them,
            // about 100 seconds.
            if (!address.isEmpty() || poll == 200) break;
            co_await QCoro::sleepFor(500ms);
            if (!delegate) co_return;
        }
        log.line(QStringLiteral("ip ") + (address.isEmpty() ? QStringLiteral("NONE") : address));

        if (!address.isEmpty()) {
            // BatchMode makes ssh fail instead of asking for a password, and "sudo -n" does the
            // same in the guest, since nobody is there to answer. The remote command has to come
            // last: ssh takes what follows the destination as the command.
            const QStringList arguments =
                QStringList{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                            SSHCommand::hostKeyChecking(
                                HostKeys::pinned(QDir(VMLibrary::directory()).filePath(vm->config().id))),
                            QStringLiteral("-o"),
                            SSHCommand::knownHostsOption(
                                QDir(VMLibrary::directory()).filePath(QLatin1String(VMFiles::knownHosts))),
                            QStringLiteral("-o"), QStringLiteral("ConnectTimeout=5"), QStringLiteral("-o"),
                            QStringLiteral("LogLevel=ERROR")} +
                GuestKeys::sshOptions(GuestKeys::identities()) +
                SSHCommand::destination(vm->config(), address, vm->sshPort()) +
                QStringList{QStringLiteral("hostname; sudo -n whoami")};
            // The runner blocks; it runs beside the event loop, which keeps the machine going.
            QCoro::Task<QString> ssh = offThread([arguments]() -> QString {
                try {
                    return VMLibrary::run(QStringLiteral("/usr/bin/ssh"), arguments);
                } catch (const std::exception&) {
                    // An exception from the runner becomes an empty reply, which the log below
                    // reports as FAILED.
                    return {};
                }
            });
            const QString reply = co_await std::move(ssh);
            if (!delegate) co_return;
            // Line breaks in the reply become spaces, so the answers of hostname and whoami share
            // one log line.
            log.line(reply.isEmpty() ? QStringLiteral("ssh: FAILED")
                                     : QStringLiteral("ssh: ") +
                                           QString(reply).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        }
    } catch (const std::exception& error) {
        log.line(QStringLiteral("ERROR ") + description(error));
    }
    // Success, a failed SSH step and a caught error all arrive here, so the program does not stay
    // running after the check.
    if (delegate) delegate->requestQuit();
}

} // namespace

void choosePlatform() {
    if (!qEnvironmentVariableIsSet("TOVRA_MACHINES_TEST")) return;
    // A variable set to an empty string counts as naming no display. One that has a value is
    // respected, and the platform is then left for Qt to choose.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name)) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

bool run(MachinesAppDelegate& delegate) {
    if (!qEnvironmentVariableIsSet("TOVRA_MACHINES_TEST")) return false;
    Log log(qEnvironmentVariable("TOVRA_MACHINES_TEST"));
    QString image = qEnvironmentVariable("TOVRA_MACHINES_IMAGE");
    if (!qEnvironmentVariableIsSet("TOVRA_MACHINES_IMAGE")) image = QStringLiteral("debian-13");
    // From the event loop, once the launch has finished.
    QPointer<MachinesAppDelegate> target(&delegate);
    // The queued call lets run() return before the check begins. With the delegate as its context,
    // Qt drops the call if the delegate is destroyed first.
    QMetaObject::invokeMethod(
        &delegate, [target, log, image] { check(target, log, image); }, Qt::QueuedConnection);
    return true;
}

} // namespace tovra::machines::MachinesTest
