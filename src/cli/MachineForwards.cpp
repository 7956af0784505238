/*
 * Lists and changes a machine's port forwards, which live in its record and, while it runs, in the
 * process that owns it. A change is checked against the record, then sent to the owner over the
 * control socket; only when no owner holds the folder does this process write the record itself,
 * under the machine's lock. Listing starts from the record and asks the owner just for the ports
 * its run left out.
 */
#include "MachineForwards.h"

#include "MachineControl.h"
#include "MachineOwner.h"
#include "MachineRecords.h"
#include "MachineStates.h"
#include "Output.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/ForwardRecord.h"
#include "machines/library/records/MachineLock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <stdexcept>

namespace tovra::cli::MachineForwards {

using machines::PortForward;
using machines::VMConfig;
namespace ForwardRecord = machines::ForwardRecord;

namespace {

const QString loopback = QStringLiteral("127.0.0.1");

// The range is tested on the wide value, before the cast: 65536 would otherwise wrap to port 0. A
// minus sign or trailing letters already fail in toUInt.
quint16 portArgument(const QString& word, const QString& what) {
    bool ok = false;
    const uint number = word.toUInt(&ok);
    if (!ok || number < 1 || number > 65535) throw UsageError(what + QStringLiteral(" is a port: a number from 1 to 65535"));
    return quint16(number);
}

void report(const Invocation& invocation, const VMConfig& config, const PortForward& forward) {
    if (invocation.json())
        Output::json({{QStringLiteral("id"), config.id},
                      {QStringLiteral("name"), config.name},
                      {QStringLiteral("guest"), forward.guestPort},
                      {QStringLiteral("host"), forward.hostPort},
                      {QStringLiteral("address"), loopback}});
    else if (invocation.quiet())
        Output::line(QString::number(forward.hostPort));
    else
        Output::line(loopback + QLatin1Char(':') + QString::number(forward.hostPort));
}

// The change made by the owner when one answers (true), else nothing (false).
bool askOwner(const QJsonObject& request) {
    MachineControl control;
    if (!control.connectToOwner()) {
        // An owner that holds the folder without answering may be running the machine: its record
        // is not ours to change behind it.
        if (MachineOwner::isRunning(machines::VMLibrary::directory()))
            throw CommandFailure{QStringLiteral("the Tovra Machines using ") + machines::VMLibrary::directory() +
                                 QStringLiteral(" does not answer; try again once it has started")};
        return false;
    }
    // Once connected, a failure is final: writing the record here after a timeout could repeat a
    // change the owner has already made. ask throws both for a refusal and for silence, and either
    // ends the command with its words.
    try {
        control.ask(request);
    } catch (const std::runtime_error& refusal) {
        throw CommandFailure{QString::fromUtf8(refusal.what())};
    }
    return true;
}

} // namespace

int forward(const Invocation& invocation) {
    const quint16 guest = portArgument(invocation.arguments.at(1), QStringLiteral("GUEST_PORT"));
    // Both ports are parsed before the machine is looked up, so a mistyped number is a usage error
    // whether or not the machine exists.
    const std::optional<quint16> asked =
        invocation.arguments.size() > 2 ? std::optional(portArgument(invocation.arguments.at(2), QStringLiteral("LOCAL_PORT"))) : std::nullopt;
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    const quint16 local = asked ? *asked : ForwardRecord::proposedHostPort(guest, config.forwards);
    // Zero can only come from the proposal, since portArgument refuses it.
    if (local == 0) throw CommandFailure{QStringLiteral("no free local port on this computer")};
    const PortForward wanted{guest, local};
    if (const auto problem = ForwardRecord::conflict(config.forwards, wanted)) throw CommandFailure{*problem};
    // Read before the change and used only for the note below; a stopped machine takes the forward
    // all the same.
    const bool running = MachineStates().state(config) == QLatin1String("running");
    if (!askOwner({{QStringLiteral("command"), QStringLiteral("forward")},
                   {QStringLiteral("id"), config.id},
                   {QStringLiteral("guestPort"), guest},
                   {QStringLiteral("hostPort"), local}})) {
        // Held to the end of this block, so that the read and the write below are one step to
        // others that take the same lock.
        const machines::MachineLock lock(MachineRecords::folder(config), config.name);
        // Read again under the lock: another command may have changed the record meanwhile.
        ForwardRecord::add(MachineRecords::find(config.id), wanted);
    }
    if (!running) Output::note(config.name + QStringLiteral(" is not running: the forward opens at its next start."));
    report(invocation, config, wanted);
    return 0;
}

namespace {

// The local ports of the machine's forwards its run left out (another program held them at its
// start), as its owner knows them; none when no owner answers or the machine does not run.
QList<quint16> notOpen(const VMConfig& config) {
    MachineControl control;
    QList<quint16> ports;
    try {
        if (!control.connectToOwner()) return ports;
        const QJsonArray machines = control.ask({{QStringLiteral("command"), QStringLiteral("list")}})
                                        .value(QStringLiteral("machines"))
                                        .toArray();
        for (const QJsonValue& entry : machines) {
            const QJsonObject machine = entry.toObject();
            // The answer covers the owner's machines together, so the entry is picked by id; a
            // machine absent from it leaves the list empty.
            if (machine.value(QStringLiteral("id")).toString() != config.id) continue;
            for (const QJsonValue& port : machine.value(QStringLiteral("forwardsNotOpen")).toArray())
                ports.append(quint16(port.toInt()));
        }
    } catch (const std::runtime_error&) {
        // An owner that does not answer says nothing about its runs: the record is all there is.
    }
    return ports;
}

} // namespace

int forwards(const Invocation& invocation) {
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    // Quiet output needs only the record, so it comes before the owner is contacted and never
    // waits for an answer.
    if (invocation.quiet()) {
        for (const PortForward& forward : config.forwards) report(invocation, config, forward);
        return 0;
    }
    const QList<quint16> left = notOpen(config);
    if (invocation.json()) {
        // Here open is false only for ports the owner named as left out, so it is also true when
        // the machine is stopped or no owner answered.
        for (const PortForward& forward : config.forwards)
            Output::json({{QStringLiteral("id"), config.id},
                          {QStringLiteral("name"), config.name},
                          {QStringLiteral("guest"), forward.guestPort},
                          {QStringLiteral("host"), forward.hostPort},
                          {QStringLiteral("address"), loopback},
                          {QStringLiteral("open"), !left.contains(forward.hostPort)}});
        return 0;
    }
    const bool anyLeft = std::any_of(config.forwards.begin(), config.forwards.end(),
                                     [&](const PortForward& forward) { return left.contains(forward.hostPort); });
    Output::Table table(anyLeft ? QStringList{QStringLiteral("LOCAL"), QStringLiteral("GUEST"), QStringLiteral("STATE")}
                                : QStringList{QStringLiteral("LOCAL"), QStringLiteral("GUEST")});
    for (const PortForward& forward : config.forwards) {
        QStringList row{loopback + QLatin1Char(':') + QString::number(forward.hostPort), QString::number(forward.guestPort)};
        // The heading above tests the same flag, which keeps each row as wide as the table.
        if (anyLeft) row << (left.contains(forward.hostPort) ? QStringLiteral("not open: port in use") : QStringLiteral("open"));
        table.add(row);
    }
    table.print();
    // Another port for each one left out, in the commands that move it there.
    for (const PortForward& forward : config.forwards) {
        if (!left.contains(forward.hostPort)) continue;
        // With guest port 80 on local port 8080 and 8081 proposed, the note offers unforward with
        // 8080, then forward with 80 and 8081. A proposal of 0 leaves no port to name, so that
        // forward gets no note. Each arg call fills every copy of its number, which lets %1, %2
        // and %4 appear twice.
        const quint16 free = ForwardRecord::proposedHostPort(forward.guestPort, config.forwards);
        if (free == 0) continue;
        Output::note(QStringLiteral("Port %1 is in use on this computer; to forward the guest's port %2 to port %3 instead: "
                                    "tovra vm unforward %4 %1 && tovra vm forward %4 %2 %3")
                         .arg(forward.hostPort)
                         .arg(forward.guestPort)
                         .arg(free)
                         .arg(config.id));
    }
    return 0;
}

int unforward(const Invocation& invocation) {
    const quint16 local = portArgument(invocation.arguments.at(1), QStringLiteral("LOCAL_PORT"));
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    // Looked up before the removal because the report also prints the guest port, while the
    // request names the forward by its local port alone.
    const std::optional<PortForward> kept = ForwardRecord::byHostPort(config, local);
    if (!kept) throw CommandFailure{QStringLiteral("Port %1 is not forwarded to %2").arg(local).arg(config.name)};
    if (!askOwner({{QStringLiteral("command"), QStringLiteral("unforward")},
                   {QStringLiteral("id"), config.id},
                   {QStringLiteral("hostPort"), local}})) {
        const machines::MachineLock lock(MachineRecords::folder(config), config.name);
        ForwardRecord::remove(MachineRecords::find(config.id), local);
    }
    report(invocation, config, *kept);
    return 0;
}

} // namespace tovra::cli::MachineForwards
