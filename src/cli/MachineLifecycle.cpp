#include "MachineLifecycle.h"

#include "MachineControl.h"
#include "MachineRecords.h"
#include "Output.h"
#include "machines/library/CloudImage.h"
#include "machines/library/VMCreation.h"
#include "machines/library/VMError.h"
#include "machines/library/VMLibrary.h"
#include "shared/core/ErrorText.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>

namespace tovra::cli::MachineLifecycle {

using machines::CloudImage;
using machines::VMConfig;

namespace {

// Long enough for QEMU to come up under emulation on a loaded machine.
constexpr int runningMilliseconds = 120000;
// A first boot under emulation (no KVM) takes minutes before sshd listens.
constexpr int sshMilliseconds = 900000;
// A stop asks the guest for 30 s, then the owner powers the machine off.
constexpr int stoppedMilliseconds = 60000;

int positiveNumber(const Invocation& invocation, const QString& option, int fallback, int minimum, int maximum) {
    if (!invocation.isSet(option)) return fallback;
    bool ok = false;
    const int value = invocation.value(option).toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        throw UsageError(QStringLiteral("--") + option + QStringLiteral(" takes a whole number from ") + QString::number(minimum) +
                         QStringLiteral(" to ") + QString::number(maximum));
    return value;
}

// A bar for a terminal: the stage's text and, when the stage knows it, how far it is.
QString progressText(const QString& status, std::optional<double> fraction) {
    if (!fraction || !Output::stderrIsTerminal()) return status;
    const int width = 20;
    const int filled = int(std::lround(std::clamp(*fraction, 0.0, 1.0) * width));
    return QStringLiteral("[") + QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char(' ')) +
           QStringLiteral("] ") + QString::number(int(std::lround(*fraction * 100))).rightJustified(3) + QStringLiteral("%  ") + status;
}

// The owner's state of one machine, polled until `done` says so or the time is up.
MachineRecords::LiveState waitFor(MachineControl& control, const QString& id, int milliseconds,
                                  const std::function<bool(const MachineRecords::LiveState&)>& done) {
    QDeadlineTimer deadline(milliseconds);
    while (true) {
        MachineRecords::LiveState state{QStringLiteral("stopped"), {}, 0, {}};
        for (const QJsonValue& entry :
             control.ask({{QStringLiteral("command"), QStringLiteral("list")}}).value(QStringLiteral("machines")).toArray()) {
            const QJsonObject object = entry.toObject();
            if (object.value(QStringLiteral("id")).toString() != id) continue;
            state = {object.value(QStringLiteral("state")).toString(), object.value(QStringLiteral("message")).toString(),
                     object.value(QStringLiteral("sshPort")).toInt(), object.value(QStringLiteral("address")).toString()};
        }
        if (done(state) || deadline.hasExpired()) return state;
        QThread::msleep(200);
    }
}

QJsonObject result(const VMConfig& config, const QString& state) {
    return {{QStringLiteral("id"), config.id}, {QStringLiteral("name"), config.name}, {QStringLiteral("state"), state}};
}

void report(const Invocation& invocation, const VMConfig& config, const QString& state) {
    if (invocation.json())
        Output::json(result(config, state));
    else
        Output::line(config.name);
}

} // namespace

bool sshAnswers(const QString& host, int port, int timeoutMs) {
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray banner;
    QDeadlineTimer deadline(timeoutMs);
    while (!banner.contains('\n') && banner.size() < 256 && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) break;
        banner += socket.readAll();
    }
    return banner.startsWith("SSH-");
}

int create(const Invocation& invocation) {
    const QString name = invocation.arguments.first();
    if (!invocation.isSet(QStringLiteral("image")))
        throw UsageError(QStringLiteral("--image ID is required; tovra vm images lists the ids"));
    const QString imageID = invocation.value(QStringLiteral("image"));
    if (!CloudImage::image(imageID)) throw CommandFailure{QStringLiteral("no image ") + imageID + QStringLiteral(" in the catalogue (tovra vm images lists them)")};
    const int cpus = positiveNumber(invocation, QStringLiteral("cpus"), 2, 1, std::max(1, int(std::thread::hardware_concurrency())));
    const int memory = positiveNumber(invocation, QStringLiteral("memory"), 2048, 256, 1024 * 1024);
    const int disk = positiveNumber(invocation, QStringLiteral("disk"), 20, 1, 64 * 1024);

    std::optional<VMConfig> made;
    std::exception_ptr error;
    QEventLoop loop;
    bool finished = false;
    auto run = [&]() -> QCoro::Task<> {
        try {
            made = co_await machines::VMLibrary::create(name, cpus, memory, disk, imageID,
                                                        [](const QString& status, std::optional<double> fraction) {
                                                            Output::progress(progressText(status, fraction));
                                                        });
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto task = run();
    if (!finished) loop.exec();
    Output::endProgress();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            throw CommandFailure{userText(failure)};
        }
    }
    report(invocation, *made, QStringLiteral("stopped"));
    return 0;
}

int start(const Invocation& invocation) {
    if (invocation.isSet(QStringLiteral("wait")) && invocation.value(QStringLiteral("wait")) != QLatin1String("ssh"))
        throw UsageError(QStringLiteral("--wait takes ssh"));
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    MachineControl control;
    control.connectStartingOwner();
    const bool discardChanges = invocation.isSet(QStringLiteral("no-save"));
    control.ask({{QStringLiteral("command"), QStringLiteral("start")},
                 {QStringLiteral("id"), config.id},
                 {QStringLiteral("discardChanges"), discardChanges}});
    Output::progress(QStringLiteral("Starting ") + config.name +
                     (discardChanges ? QStringLiteral(" without saving changes…") : QStringLiteral("…")));
    const auto settled = [](const MachineRecords::LiveState& s) { return s.state != QLatin1String("starting"); };
    MachineRecords::LiveState state = waitFor(control, config.id, runningMilliseconds, settled);
    if (state.state != QLatin1String("running")) {
        Output::endProgress();
        throw CommandFailure{config.name + QStringLiteral(": ") +
                             (state.message.isEmpty() ? QStringLiteral("did not start (") + state.state + QLatin1Char(')') : state.message)};
    }
    if (invocation.isSet(QStringLiteral("wait"))) {
        Output::progress(QStringLiteral("Waiting for ") + config.name + QStringLiteral("'s SSH server…"));
        QDeadlineTimer deadline(sshMilliseconds);
        bool answered = false;
        while (!deadline.hasExpired()) {
            state = waitFor(control, config.id, 0, settled);
            if (state.state != QLatin1String("running")) break;
            // The owner names the address ("127.0.0.1:PORT" forwarded, a bridge's lease alone for port 22)
            // once the guest's host keys are pinned and the machine's SSH entry is written: before that,
            // a user's ssh would meet an unknown key or no entry at all.
            const QString host = state.address.section(QLatin1Char(':'), 0, 0);
            const int port = state.address.contains(QLatin1Char(':')) ? state.address.section(QLatin1Char(':'), 1).toInt() : 22;
            if (!host.isEmpty() && port > 0 && sshAnswers(host, port, 3000)) {
                answered = true;
                break;
            }
            QThread::msleep(1000);
        }
        Output::endProgress();
        if (!answered)
            throw CommandFailure{config.name + (state.state == QLatin1String("running") ? QStringLiteral(": its SSH server did not answer")
                                                                                       : QStringLiteral(" stopped: ") + state.message)};
    }
    Output::endProgress();
    report(invocation, config, state.state);
    return 0;
}

int stop(const Invocation& invocation) {
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    MachineControl control;
    // Nothing owns the folder, so nothing runs: the machine is already where the user wants it.
    if (!control.connectToOwner()) {
        report(invocation, config, QStringLiteral("stopped"));
        return 0;
    }
    control.ask({{QStringLiteral("command"), QStringLiteral("stop")},
                 {QStringLiteral("id"), config.id},
                 {QStringLiteral("force"), invocation.isSet(QStringLiteral("force"))}});
    Output::progress(QStringLiteral("Stopping ") + config.name + QStringLiteral("…"));
    const MachineRecords::LiveState state = waitFor(control, config.id, stoppedMilliseconds, [](const MachineRecords::LiveState& s) {
        return s.state == QLatin1String("stopped") || s.state == QLatin1String("failed");
    });
    Output::endProgress();
    if (state.state != QLatin1String("stopped") && state.state != QLatin1String("failed"))
        throw CommandFailure{config.name + QStringLiteral(" is still ") + state.state};
    report(invocation, config, state.state);
    return 0;
}

int open(const Invocation&) {
    MachineControl control;
    if (control.connectToOwner())
        control.ask({{QStringLiteral("command"), QStringLiteral("open")}});
    else
        control.connectStartingOwner(true);
    return 0;
}

} // namespace tovra::cli::MachineLifecycle
