#include "MachineDisks.h"

#include "MachineRecords.h"
#include "MachineStates.h"
#include "Output.h"
#include "machines/library/base/VMError.h"
#include "machines/library/disks/DiskResize.h"
#include "machines/library/disks/SnapshotStore.h"
#include "shared/core/ByteCountFormatter.h"

#include <QJsonObject>
#include <csignal>

namespace tovra::cli::MachineDisks {

using machines::Snapshot;
using machines::VMConfig;
namespace SnapshotStore = machines::SnapshotStore;

namespace {

// A restore that an earlier run cut short (killed, the power lost) is finished or undone before
// anything else touches the machine, and the user reads which; the record in force comes back.
VMConfig recovered(const VMConfig& config) {
    const SnapshotStore::Recovery recovery = SnapshotStore::recover(config);
    if (!recovery.text.isEmpty()) Output::note(recovery.text);
    if (recovery.record) MachineRecords::announceChange(*recovery.record);
    return recovery.record.value_or(config);
}

// The machine named first on the command line, refused while it runs.
VMConfig stoppedMachine(const Invocation& invocation) {
    const VMConfig config = MachineRecords::find(invocation.arguments.first());
    MachineStates::requireStopped(config);
    return recovered(config);
}

// Ctrl+C (or SIGTERM) during a copy stops the copy, so that the operation removes its hidden
// full-size copy at once instead of leaving it for the next one; a restore's swap, once begun,
// is never stopped half-way. The handler only sets a flag the copy asks between pieces.
class Interruption {
public:
    Interruption() {
        s_interrupted = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { s_interrupted = 1; };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_oldInt);
        ::sigaction(SIGTERM, &action, &m_oldTerm);
    }
    ~Interruption() {
        ::sigaction(SIGINT, &m_oldInt, nullptr);
        ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    machines::SparseCopy::Stop stop() const {
        return [] { return s_interrupted != 0; };
    }
    bool interrupted() const { return s_interrupted != 0; }

private:
    static inline volatile std::sig_atomic_t s_interrupted = 0;
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

// A copy's progress as a percentage, so that a log gets at most a hundred lines of it.
machines::SparseCopy::Progress percentOf(const QString& status) {
    // The status is captured by value because the returned callback is used after this function's
    // argument is gone.
    return [status](qint64 done, qint64 total) {
        // Multiplying first keeps the integer division useful: 3 GiB of 8 GiB gives 37, where
        // dividing first would give 0. A total of 0 shows 0% instead of dividing by zero.
        const int percent = total > 0 ? int(done * 100 / total) : 0;
        Output::progress(status + QLatin1Char(' ') + QString::number(percent) + QLatin1Char('%'));
    };
}

QString sizeText(const Snapshot& snapshot) {
    return snapshot.instant ? QStringLiteral("instant") : ByteCountFormatter::binary(snapshot.bytes);
}

// The id is the snapshot's folder, the same word findSnapshot accepts, so a script can pass it
// back. The time is in UTC here, while the table shows local time.
QJsonObject snapshotObject(const VMConfig& config, const Snapshot& snapshot) {
    return {{QStringLiteral("machine"), config.name},
            {QStringLiteral("id"), snapshot.folder},
            {QStringLiteral("name"), snapshot.name},
            {QStringLiteral("taken"), snapshot.taken.toUTC().toString(Qt::ISODate)},
            {QStringLiteral("instant"), snapshot.instant},
            {QStringLiteral("bytes"), snapshot.bytes}};
}

// The result of a command on one snapshot: its record with --json, else its id.
void printSnapshot(const Invocation& invocation, const VMConfig& config, const Snapshot& snapshot) {
    if (invocation.json())
        Output::json(snapshotObject(config, snapshot));
    else
        Output::line(snapshot.folder);
}

// The snapshot the user named: by its id (its folder), else by its name when one alone has it.
Snapshot findSnapshot(const VMConfig& config, const QString& word) {
    const QList<Snapshot> all = SnapshotStore::list(config);
    QList<Snapshot> named;
    for (const Snapshot& snapshot : all) {
        // An id match returns at once, and names are only collected until the list ends. So an id
        // wins even over an earlier snapshot whose name is the same word.
        if (snapshot.folder == word) return snapshot;
        if (snapshot.name == word) named.append(snapshot);
    }
    // Two snapshots named "before" make the name ambiguous, and the command fails instead of
    // picking one, which matters as the callers restore or delete.
    if (named.size() == 1) return named.first();
    if (named.isEmpty()) throw CommandFailure{config.name + QStringLiteral(" has no snapshot ") + word};
    throw CommandFailure{QString::number(named.size()) + QStringLiteral(" snapshots of ") + config.name +
                         QStringLiteral(" are named ") + word + QStringLiteral(": give its id (tovra vm snapshots ") +
                         config.name + QStringLiteral(")")};
}

} // namespace

int resize(const Invocation& invocation) {
    bool ok = false;
    const int gigabytes = invocation.arguments.at(1).toInt(&ok);
    if (!ok || gigabytes < 1) throw UsageError(QStringLiteral("GIB is the new size as a whole number of GiB"));
    const VMConfig config = stoppedMachine(invocation);
    if (const QString problem = machines::DiskResize::sizeProblem(config, gigabytes); !problem.isEmpty())
        throw CommandFailure{problem};
    // Never an error for a sparse file, but the user learns what the disk may come to take.
    Output::note(machines::DiskResize::spaceStatement(machines::DiskResize::plan(config, gigabytes)));
    const VMConfig grown = machines::DiskResize::grow(config, gigabytes);
    MachineRecords::announceChange(grown);
    Output::note(QStringLiteral("%1 now has a %2 GiB disk; its root file system grows at its next boot.")
                     .arg(grown.name)
                     .arg(grown.diskGB));
    if (invocation.json())
        Output::json({{QStringLiteral("id"), grown.id}, {QStringLiteral("name"), grown.name}, {QStringLiteral("diskGB"), grown.diskGB}});
    else
        Output::line(grown.name);
    return 0;
}

int snapshot(const Invocation& invocation) {
    const QString name = invocation.isSet(QStringLiteral("name")) ? invocation.value(QStringLiteral("name")).trimmed()
                                                                  : QStringLiteral("snapshot");
    if (const QString problem = SnapshotStore::nameProblem(name); !problem.isEmpty()) throw UsageError(problem);
    const VMConfig config = stoppedMachine(invocation);
    const SnapshotStore::Estimate estimate = SnapshotStore::estimate(config);
    const QString status = QStringLiteral("Taking the snapshot “%1”…").arg(name);
    Output::progress(estimate.instant ? status
                                      : status + QStringLiteral(" (a full copy: %1)").arg(ByteCountFormatter::binary(estimate.bytes)));
    const Interruption interruption;
    Snapshot taken;
    try {
        taken = SnapshotStore::take(config, name, percentOf(status), interruption.stop());
    } catch (const machines::VMError&) {
        Output::endProgress();
        if (interruption.interrupted())
            throw CommandFailure{
                QStringLiteral("Interrupted: no snapshot of %1 was taken, and its copy is removed.")
                    .arg(config.name)};
        throw;
    }
    Output::endProgress();
    printSnapshot(invocation, config, taken);
    return 0;
}

int snapshots(const Invocation& invocation) {
    const VMConfig config = recovered(MachineRecords::find(invocation.arguments.first()));
    const QList<Snapshot> all = SnapshotStore::list(config);
    if (invocation.json()) {
        for (const Snapshot& snapshot : all) Output::json(snapshotObject(config, snapshot));
        return 0;
    }
    if (invocation.quiet()) {
        for (const Snapshot& snapshot : all) Output::line(snapshot.folder);
        return 0;
    }
    Output::Table table({QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("TAKEN"), QStringLiteral("SIZE")});
    for (const Snapshot& snapshot : all)
        table.add({snapshot.folder, snapshot.name, snapshot.taken.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                   sizeText(snapshot)});
    table.print();
    return 0;
}

int restore(const Invocation& invocation) {
    const VMConfig config = stoppedMachine(invocation);
    const Snapshot chosen = findSnapshot(config, invocation.arguments.at(1));
    const Interruption interruption;
    VMConfig restored;
    try {
        restored = SnapshotStore::restore(config, chosen,
                                          percentOf(QStringLiteral("Restoring “%1”…").arg(chosen.name)),
                                          interruption.stop());
    } catch (const machines::VMError&) {
        Output::endProgress();
        if (interruption.interrupted())
            throw CommandFailure{
                QStringLiteral("Interrupted: %1 is as it was, and the snapshot's copy is removed.")
                    .arg(config.name)};
        throw;
    }
    MachineRecords::announceChange(restored);
    Output::endProgress();
    printSnapshot(invocation, restored, chosen);
    return 0;
}

int removeSnapshot(const Invocation& invocation) {
    const VMConfig config = stoppedMachine(invocation);
    const Snapshot chosen = findSnapshot(config, invocation.arguments.at(1));
    SnapshotStore::remove(config, chosen);
    // chosen is a copy, so its details can still be printed after the snapshot is removed.
    printSnapshot(invocation, config, chosen);
    return 0;
}

} // namespace tovra::cli::MachineDisks
