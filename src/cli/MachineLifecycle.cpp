/*
 * Starts and stops machines by sending requests to the owner process over a MachineControl and
 * then polling its "list" answer until the machine reaches the wanted state. Both start and stop
 * find the record first, reach the owner, send the request, wait through waitFor and finish with
 * report. Start can go on to probe the guest's SSH port, under an optional time limit that covers
 * the whole wait. Progress is ended before a result or a failed wait is reported.
 */
#include "MachineLifecycle.h"

#include "BlockingSocket.h"
#include "MachineControl.h"
#include "MachineRecords.h"
#include "MachineStates.h"
#include "Output.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <algorithm>
#include <optional>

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

// The owner's state of one machine, polled until `done` says so or the time is up.
MachineRecords::LiveState waitFor(MachineControl& control, const QString& id, int milliseconds,
                                  const std::function<bool(const MachineRecords::LiveState&)>& done) {
    QDeadlineTimer deadline(milliseconds);
    while (true) {
        // A machine the owner does not list counts as stopped. The value is rebuilt on each round,
        // so nothing from an earlier answer survives.
        MachineRecords::LiveState state{QStringLiteral("stopped"), {}, 0, {}, false};
        for (const QJsonValue& entry :
             control.ask({{QStringLiteral("command"), QStringLiteral("list")}}).value(QStringLiteral("machines")).toArray()) {
            const QJsonObject object = entry.toObject();
            if (object.value(QStringLiteral("id")).toString() != id) continue;
            state = {object.value(QStringLiteral("state")).toString(), object.value(QStringLiteral("message")).toString(),
                     object.value(QStringLiteral("sshPort")).toInt(), object.value(QStringLiteral("address")).toString(),
                     object.value(QStringLiteral("discardsChanges")).toBool()};
        }
        // The check comes after the question, so a limit of 0 still asks once, which start uses
        // for a single look. When time runs out the last state comes back as it is, so callers
        // must test it again rather than assume that `done` was met.
        if (done(state) || deadline.hasExpired()) return state;
        QThread::msleep(200);
    }
}

QJsonObject result(const VMConfig& config, const QString& state) {
    return {{QStringLiteral("id"), config.id}, {QStringLiteral("name"), config.name}, {QStringLiteral("state"), state}};
}

} // namespace

void report(const Invocation& invocation, const VMConfig& config, const QString& state) {
    if (invocation.json())
        Output::json(result(config, state));
    else
        Output::line(config.name);
}

// Connecting and reading each get the full timeout, so one call can take about twice timeoutMs. An
// open port is not enough, since a forwarded port can accept a connection before the guest's
// server listens; the banner has to arrive as well.
bool sshAnswers(const QString& host, int port, int timeoutMs) {
    BlockingSocket socket;
    if (!socket.connectHost(host, quint16(port), QDeadlineTimer(timeoutMs))) return false;
    QByteArray banner;
    const QDeadlineTimer deadline(timeoutMs);
    // Reading ends at the first newline, at 256 bytes or when a read fails, so a peer that sends
    // no newline cannot hold the loop. Whatever has arrived by then is judged.
    while (!banner.contains('\n') && banner.size() < 256)
        if (!socket.readSome(banner, deadline)) break;
    return banner.startsWith("SSH-");
}

// The options are checked before the machine is looked up or an owner started, so a usage error
// changes nothing. After the request there are two waits: until the state leaves "starting", and
// with --wait until the SSH server answers.
int start(const Invocation& invocation) {
    if (invocation.isSet(QStringLiteral("wait")) && invocation.value(QStringLiteral("wait")) != QLatin1String("ssh"))
        throw UsageError(QStringLiteral("--wait takes ssh"));
    // How long --wait waits, from the start request on: the whole of it is what the user bounds.
    std::optional<int> timeoutSeconds;
    if (invocation.isSet(QStringLiteral("timeout"))) {
        if (!invocation.isSet(QStringLiteral("wait"))) throw UsageError(QStringLiteral("--timeout goes with --wait"));
        bool ok = false;
        const int seconds = invocation.value(QStringLiteral("timeout")).toInt(&ok);
        if (!ok || seconds < 1 || seconds > 86400) throw UsageError(QStringLiteral("--timeout takes a number of seconds from 1 to 86400"));
        timeoutSeconds = seconds;
    }
    // The clock starts here, so looking up the record and bringing up an owner use part of the
    // time. Without --timeout the timer never expires, and the checks of `bound` below are then
    // always false.
    const QDeadlineTimer bound = timeoutSeconds ? QDeadlineTimer(qint64(*timeoutSeconds) * 1000) : QDeadlineTimer(QDeadlineTimer::Forever);
    // Reads *timeoutSeconds, so it may be called only when --timeout was given; both uses come
    // after a `bound` that has expired, which implies it. It builds the failure and leaves the
    // throw to the caller.
    const auto waitedTooLong = [&](const VMConfig& config, const QString& what) {
        Output::endProgress();
        return CommandFailure{QStringLiteral("%1: waited %2 s for %3; it is still starting (tovra vm stop %1 stops it)")
                                  .arg(config.name)
                                  .arg(*timeoutSeconds)
                                  .arg(what)};
    };
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    MachineControl control;
    control.connectStartingOwner();
    const bool discardChanges = invocation.isSet(QStringLiteral("no-save"));
    control.ask({{QStringLiteral("command"), QStringLiteral("start")},
                 {QStringLiteral("id"), config.id},
                 {QStringLiteral("discardChanges"), discardChanges}});
    Output::progress(QStringLiteral("Starting ") + config.name +
                     (discardChanges ? QStringLiteral(" without saving changes…") : QStringLiteral("…")));
    // Any state but "starting" ends the wait, so a failed start is noticed at the next poll
    // instead of after the full limit.
    const auto settled = [](const MachineRecords::LiveState& s) { return s.state != QLatin1String("starting"); };
    // The shorter limit wins: --timeout 30 leaves at most 30000 ms here, while --timeout 600 is
    // held to 120000 ms.
    const int untilRunning = timeoutSeconds ? int(std::min<qint64>(runningMilliseconds, bound.remainingTime())) : runningMilliseconds;
    MachineRecords::LiveState state = waitFor(control, config.id, untilRunning, settled);
    // Tells the user's own limit apart from the built-in one. If the 120 seconds run out first,
    // the next check reports "did not start (starting)" instead.
    if (timeoutSeconds && state.state == QLatin1String("starting") && bound.hasExpired())
        throw waitedTooLong(config, QStringLiteral("QEMU to come up"));
    if (state.state != QLatin1String("running")) {
        Output::endProgress();
        throw CommandFailure{config.name + QStringLiteral(": ") +
                             (state.message.isEmpty() ? QStringLiteral("did not start (") + state.state + QLatin1Char(')') : state.message)};
    }
    if (invocation.isSet(QStringLiteral("wait"))) {
        Output::progress(QStringLiteral("Waiting for ") + config.name + QStringLiteral("'s SSH server…"));
        // This limit applies beside the user's `bound`, so a --timeout above 900 seconds does not
        // lengthen the SSH wait.
        QDeadlineTimer deadline(sshMilliseconds);
        bool answered = false;
        while (!deadline.hasExpired()) {
            if (bound.hasExpired()) throw waitedTooLong(config, config.name + QStringLiteral("'s SSH server to answer"));
            // One poll without waiting, made on each round so that a machine that stops while
            // booting ends the loop instead of being probed until the deadline.
            state = waitFor(control, config.id, 0, settled);
            if (state.state != QLatin1String("running")) break;
            // The owner names the address ("127.0.0.1:PORT" forwarded, a bridge's lease alone for port 22)
            // once the guest's host keys are pinned and the machine's SSH entry is written: before that,
            // a user's ssh would meet an unknown key or no entry at all.
            const QString host = state.address.section(QLatin1Char(':'), 0, 0);
            const int port = state.address.contains(QLatin1Char(':')) ? state.address.section(QLatin1Char(':'), 1).toInt() : 22;
            // A probe gets 3 seconds or what is left of the user's limit: with 500 ms left it gets
            // 500. The floor of 1 keeps the timeout positive when the limit has just passed.
            const int probe = timeoutSeconds ? int(std::clamp<qint64>(bound.remainingTime(), 1, 3000)) : 3000;
            if (!host.isEmpty() && port > 0 && sshAnswers(host, port, probe)) {
                answered = true;
                break;
            }
            // The pause is cut to the time left, so the check at the top of the loop sees the end
            // of the limit without up to a second's delay.
            QThread::msleep(timeoutSeconds ? ulong(std::clamp<qint64>(bound.remainingTime(), 0, 1000)) : 1000);
        }
        Output::endProgress();
        // The last polled state picks the message: still running means the server stayed silent
        // until the deadline, anything else means the machine went down while waiting.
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
    if (!control.connectToOwner()) {
        // Nothing owns the folder: the machine is where the user wants it, unless its QEMU outlived
        // an owner that crashed. The owner started now takes that run over, and stops it below.
        if (!MachineStates().isActive(config)) {
            report(invocation, config, QStringLiteral("stopped"));
            return 0;
        }
        control.connectStartingOwner();
    }
    control.ask({{QStringLiteral("command"), QStringLiteral("stop")},
                 {QStringLiteral("id"), config.id},
                 {QStringLiteral("force"), invocation.isSet(QStringLiteral("force"))}});
    Output::progress(QStringLiteral("Stopping ") + config.name + QStringLiteral("…"));
    // "failed" ends the wait too, since a failed machine does not run either; both states exit
    // with 0, and report gives the one reached.
    const MachineRecords::LiveState state = waitFor(control, config.id, stoppedMilliseconds, [](const MachineRecords::LiveState& s) {
        return s.state == QLatin1String("stopped") || s.state == QLatin1String("failed");
    });
    Output::endProgress();
    if (state.state != QLatin1String("stopped") && state.state != QLatin1String("failed"))
        throw CommandFailure{config.name + QStringLiteral(" is still ") + state.state};
    report(invocation, config, state.state);
    return 0;
}

// A running owner is sent the open request. Otherwise the new owner is started with an argument
// that start and stop leave out, and no request follows.
int open(const Invocation&) {
    MachineControl control;
    if (control.connectToOwner())
        control.ask({{QStringLiteral("command"), QStringLiteral("open")}});
    else
        control.connectStartingOwner(true);
    return 0;
}

} // namespace tovra::cli::MachineLifecycle
