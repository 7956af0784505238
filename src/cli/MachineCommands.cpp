/*
 * Carries out the `vm` commands: `run` matches the command's full name and either works here or
 * passes the invocation to the module that owns the command. The handlers here share a shape: they
 * take the machine records or image cache entries, refuse what can't be done by throwing, then
 * print through Output and return 0. `run` turns those exceptions into an error line and exit
 * status 1, but lets wrong usage pass on to its caller. `ssh` and `console` end differently, since
 * they hand the terminal to a session instead of returning a status.
 */
#include "MachineCommands.h"

#include "MachineControl.h"
#include "MachineCreation.h"
#include "MachineDisks.h"
#include "MachineForwards.h"
#include "MachineInfo.h"
#include "MachineLifecycle.h"
#include "MachineRecords.h"
#include "MachineStates.h"
#include "Output.h"
#include "ProcessReplacement.h"
#include "machines/console/ConsoleClient.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/access/SSHConfig.h"
#include "machines/library/access/SSHInclude.h"
#include "machines/library/base/VMError.h"
#include "machines/library/images/CloudImage.h"
#include "machines/library/images/ImageCacheIndex.h"
#include "machines/library/records/ControlChannel.h"
#include "machines/library/records/RunFiles.h"
#include "machines/library/records/VMFiles.h"
#include "shared/core/ByteCountFormatter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace tovra::cli::MachineCommands {

using machines::CloudImage;
using machines::VMConfig;
using machines::VMLibrary::directory;

namespace {

using MachineRecords::find;

QString machineFolder(const VMConfig& config) {
    return MachineRecords::folder(config);
}

// Builds a new MachineStates on each call, so the check uses the state at that moment. Only the
// exact state "running" passes; for any other, the CommandFailure ends the command through `run`
// with status 1.
void requireRunning(const VMConfig& config) {
    if (MachineStates().state(config) != QLatin1String("running")) throw CommandFailure{config.name + QStringLiteral(" is not running")};
}

// JSON wins over quiet when both are given, because it is tested first. With no machines, JSON and
// quiet print nothing and the status is still 0.
int list(const Invocation& invocation) {
    const QList<VMConfig> all = machines::VMLibrary::all();
    // One MachineStates serves the whole listing, so the state, message and SSH columns of all
    // rows come from the same object.
    const MachineStates states;
    const auto state = [&](const VMConfig& config) { return states.state(config); };
    if (invocation.json()) {
        for (const VMConfig& config : all)
            Output::json({{QStringLiteral("id"), config.id},
                          {QStringLiteral("name"), config.name},
                          {QStringLiteral("state"), state(config)},
                          {QStringLiteral("message"), states.message(config)},
                          {QStringLiteral("discardsChanges"), states.discardsChanges(config)},
                          {QStringLiteral("image"), config.image},
                          {QStringLiteral("cpus"), config.cpus},
                          {QStringLiteral("memoryMB"), config.memoryMB},
                          {QStringLiteral("diskGB"), config.diskGB},
                          {QStringLiteral("macAddress"), config.macAddress},
                          {QStringLiteral("user"), config.user},
                          {QStringLiteral("ssh"), states.sshCommand(config)},
                          {QStringLiteral("created"), config.created.toUTC().toString(Qt::ISODate)}});
        return 0;
    }
    if (invocation.quiet()) {
        for (const VMConfig& config : all) Output::line(config.name);
        return 0;
    }
    // Machine records hold only the image's id. This map turns it into the catalogue's name for
    // the table; JSON gives the id as it is.
    QHash<QString, QString> imageNames;
    for (const CloudImage& image : CloudImage::all()) imageNames.insert(image.id, image.name);
    Output::Table table({QStringLiteral("NAME"), QStringLiteral("STATE"), QStringLiteral("IMAGE"), QStringLiteral("CPUS"),
                         QStringLiteral("MEMORY"), QStringLiteral("DISK"), QStringLiteral("SSH")});
    // A run that saves nothing says so where its state is read: what it writes will be gone.
    const auto stateText = [&](const VMConfig& config) {
        // A running machine that discards its changes shows as "running (no save)". JSON keeps
        // `state` plain and has `discardsChanges` as a separate member, so scripts can compare the
        // state exactly.
        return states.discardsChanges(config) ? state(config) + QStringLiteral(" (no save)") : state(config);
    };
    // The second argument of `imageNames.value` is the fallback: a machine whose image is not in
    // the catalogue shows the raw id instead of an empty cell.
    for (const VMConfig& config : all)
        table.add({config.name, stateText(config), imageNames.value(config.image, config.image), QString::number(config.cpus),
                   ByteCountFormatter::mebibytes(config.memoryMB), ByteCountFormatter::gibibytes(config.diskGB),
                   states.sshCommand(config)});
    table.print();
    return 0;
}

// Walks the catalogue and looks each image up in the cache by id. A cached image that the
// catalogue doesn't list therefore gets no row.
int images(const Invocation& invocation) {
    // Only complete images go into the map. A download cut short is also an entry of the index,
    // and counting it would show its image as cached.
    QHash<QString, machines::ImageCacheIndex::Entry> cached;
    for (const auto& entry : machines::ImageCacheIndex::entries())
        if (entry.kind == machines::ImageCacheIndex::Entry::Kind::image) cached.insert(entry.id, entry);
    if (invocation.json()) {
        for (const CloudImage& image : CloudImage::all()) {
            // For an image that isn't cached this is a default-made entry, so its fields mean
            // nothing until `contains` has confirmed the id.
            const auto entry = cached.value(image.id);
            QJsonObject object{{QStringLiteral("id"), image.id},
                               {QStringLiteral("name"), image.name},
                               {QStringLiteral("downloadMB"), image.downloadMB},
                               {QStringLiteral("cached"), cached.contains(image.id)}};
            // `bytesOnDisk` and `machines` are left out for an image that isn't cached, not set to
            // null or zero. Readers should test `cached` first.
            if (cached.contains(image.id)) {
                object.insert(QStringLiteral("bytesOnDisk"), entry.bytesOnDisk);
                object.insert(QStringLiteral("machines"), QJsonArray::fromStringList(entry.machines));
            }
            Output::json(object);
        }
        return 0;
    }
    if (invocation.quiet()) {
        for (const CloudImage& image : CloudImage::all()) Output::line(image.id);
        return 0;
    }
    Output::Table table({QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("DOWNLOAD"), QStringLiteral("CACHED"),
                         QStringLiteral("MACHINES")});
    for (const CloudImage& image : CloudImage::all()) {
        const bool isCached = cached.contains(image.id);
        // An uncached image shows "-" for its size, and 0 machines because the default entry's
        // list is empty.
        table.add({image.id, image.name, QStringLiteral("~") + ByteCountFormatter::mebibytes(image.downloadMB),
                   isCached ? ByteCountFormatter::binary(cached.value(image.id).bytesOnDisk) : QStringLiteral("-"),
                   QString::number(cached.value(image.id).machines.size())});
    }
    table.print();
    return 0;
}

// The catalogue images and downloads cut short that the image cache holds, as its window removes
// them: an image machines were made from only with --force (they keep their own disks).
int removeImages(const Invocation& invocation) {
    using machines::ImageCacheIndex::Entry;
    // Ids and --unused may be given together: the named entries go first, then the unused ones.
    // With neither there is nothing to choose, which counts as wrong usage.
    if (invocation.arguments.isEmpty() && !invocation.isSet(QStringLiteral("unused")))
        throw UsageError(QStringLiteral("missing ID (or --unused)"));
    // Every id is checked against this one list before anything is deleted. With `a b` where `b`
    // is unknown, the command fails and `a` stays in the cache.
    const QList<Entry> entries = machines::ImageCacheIndex::entries();
    QList<Entry> chosen;
    for (const QString& id : invocation.arguments) {
        // The search goes on after a match, because one id can have both an image entry and a
        // cut-short download. Both are then chosen, and only zero matches is an error.
        qsizetype found = 0;
        for (const Entry& entry : entries) {
            if (entry.id != id) continue;
            ++found;
            // Only an image entry that machines were made from needs --force. A cut-short download
            // with the same id is chosen without it.
            if (entry.kind == Entry::Kind::image && !entry.machines.isEmpty() && !invocation.isSet(QStringLiteral("f")))
                throw CommandFailure{QStringLiteral("machines were made from %1 (%2); they keep their own disks: add --force to remove it")
                                         .arg(id, entry.machines.join(QStringLiteral(", ")))};
            chosen.append(entry);
        }
        if (found == 0) throw CommandFailure{id + QStringLiteral(" is not in the image cache")};
    }
    // Each id is printed once it is gone: when a later one fails, the user still learns which went.
    QStringList removed;
    // An id chosen as both image and download passes here twice but is printed once. The same
    // lambda is given to `removeUnused`, so an id already printed is not repeated there either.
    const auto said = [&](const QString& id) {
        if (removed.contains(id)) return;
        removed.append(id);
        if (invocation.json())
            Output::json({{QStringLiteral("id"), id}, {QStringLiteral("action"), QStringLiteral("rm")}});
        else
            Output::line(id);
    };
    for (const Entry& entry : std::as_const(chosen)) {
        if (entry.kind == Entry::Kind::image)
            machines::ImageCacheIndex::removeImage(entry.id);
        else
            machines::ImageCacheIndex::removePart(entry.id);
        said(entry.id);
    }
    if (invocation.isSet(QStringLiteral("unused"))) machines::ImageCacheIndex::removeUnused(said);
    return 0;
}

// Asks `isActive` where `requireRunning` compares the state's text. The config is a local copy, so
// its id and name can still be printed once the machine is deleted.
int remove(const Invocation& invocation) {
    const VMConfig config = find(invocation.arguments.first());
    if (MachineStates().isActive(config)) throw CommandFailure{config.name + QStringLiteral(" is running: stop it first")};
    machines::VMLibrary::deleteVM(config.id, config.name);
    if (invocation.json())
        Output::json({{QStringLiteral("id"), config.id}, {QStringLiteral("name"), config.name}, {QStringLiteral("action"), QStringLiteral("rm")}});
    else
        Output::line(config.name);
    return 0;
}

// Only builds the path and does not check that the file exists. `sshConfig` and `ssh` each handle
// a missing entry in their own way.
QString sshConfigPath(const VMConfig& config) {
    return QDir(machineFolder(config)).filePath(QLatin1String(machines::VMFiles::sshConfig));
}

// The machines window's "Add Machines to SSH Configuration…": what it did on standard output; a
// configuration left alone (a link, a read-only file, one ssh refused) is a failure whose message
// carries the line to add by hand.
int addInclude(const QList<VMConfig>& all, const QString& name) {
    // ssh checks the new configuration against one machine's entry; any name does when there is none.
    QString id = all.isEmpty() ? QStringLiteral("check") : all.first().id;
    if (!name.isEmpty()) id = find(all, name).id;
    // The alias is built from the machine's id, not its name, the same form `ssh` uses to pick the
    // host, so renaming a machine doesn't change it.
    const machines::SSHInclude::Report report = machines::SSHInclude::addMachines(
        QDir::home().filePath(QStringLiteral(".ssh")), directory(), machines::SSHConfig::hostAlias(id));
    if (report.kind == machines::SSHConfig::IncludeOutcome::Kind::refused)
        throw CommandFailure{report.title + QStringLiteral(": ") + report.text};
    Output::line(report.text);
    return 0;
}

// --add-include takes over the whole command. `value(0)` gives an empty string when no name was
// typed, which `addInclude` takes to mean that any machine will do.
int sshConfig(const Invocation& invocation) {
    const QList<VMConfig> all = machines::VMLibrary::all();
    if (invocation.isSet(QStringLiteral("add-include")))
        return addInclude(all, invocation.arguments.value(0));
    QList<VMConfig> chosen;
    if (!invocation.arguments.isEmpty())
        chosen << find(all, invocation.arguments.first());
    else
        chosen = all;
    // The entries are written out unchanged, one after another. A file that can't be opened is
    // skipped when listing all machines, but is a failure when the user named that machine.
    for (const VMConfig& config : chosen) {
        QFile file(sshConfigPath(config));
        if (!file.open(QIODevice::ReadOnly)) {
            // Without a name, machines that never ran are simply not listed.
            if (invocation.arguments.isEmpty()) continue;
            throw CommandFailure{config.name + QStringLiteral(" has no SSH entry yet: it is written when the machine first starts")};
        }
        Output::out(QString::fromUtf8(file.readAll()));
    }
    return 0;
}

// There is no return at the end: `replaceWith` turns this process into ssh, so the exit status the
// shell sees is ssh's own. Anything that must be checked or reported has to come before that call.
int ssh(const Invocation& invocation) {
    const VMConfig config = find(invocation.arguments.first());
    requireRunning(config);
    const QString entry = sshConfigPath(config);
    if (!QFileInfo::exists(entry)) throw CommandFailure{config.name + QStringLiteral(" has no SSH entry yet")};
    // The machine's own entry carries its address, port, user, key and known-hosts file; "--" keeps a
    // command word from being read as one of ssh's options.
    // The keys are named here too: an entry written before Tovra made its own key does not name it.
    QStringList command = QStringList{QStringLiteral("ssh"), QStringLiteral("-F"), entry} +
                          machines::GuestKeys::sshOptions(machines::GuestKeys::identities()) +
                          QStringList{machines::SSHConfig::hostAlias(config.id)};
    // `vm ssh NAME -- ls -l` puts `-- ls -l` after the host alias. With no words after the dashes
    // nothing is added, and ssh opens a login shell.
    if (!invocation.afterDashes.isEmpty()) command << QStringLiteral("--") << invocation.afterDashes;
    ProcessReplacement::replaceWith(command);
}

// The order matters: the machine must be running, then an owner must be connected, then asked to
// serve the console, and only then does the client attach to the socket.
int console(const Invocation& invocation) {
    const VMConfig config = find(invocation.arguments.first());
    requireRunning(config);
    // The owner serves a console once asked: a machine started from here has no window that asked.
    // A guest that outlived a crashed owner is taken over by the one started here.
    MachineControl control;
    control.connectStartingOwner();
    control.ask({{QLatin1String(machines::ControlChannel::commandKey), QStringLiteral("console")},
                 {QStringLiteral("id"), config.id}});
    // Our own path, not the answer's: where this terminal connects is never the peer's to say.
    machines::ConsoleClient::run(machines::RunFiles::consoleSocket(config.id), config.name);
}

} // namespace

// Compares full names such as "vm list", both words included. A new command needs a branch here as
// well as its entry in the command table, or it falls through to the last lines.
int run(const Invocation& invocation) {
    const QString& name = invocation.command->name;
    try {
        if (name == QLatin1String("vm list")) return list(invocation);
        if (name == QLatin1String("vm info")) return MachineInfo::info(invocation);
        if (name == QLatin1String("vm images")) return images(invocation);
        if (name == QLatin1String("vm rm")) return remove(invocation);
        if (name == QLatin1String("vm ssh-config")) return sshConfig(invocation);
        if (name == QLatin1String("vm ssh")) return ssh(invocation);
        if (name == QLatin1String("vm console")) return console(invocation);
        if (name == QLatin1String("vm create")) return MachineCreation::create(invocation);
        if (name == QLatin1String("vm pull")) return MachineCreation::pull(invocation);
        if (name == QLatin1String("vm start")) return MachineLifecycle::start(invocation);
        if (name == QLatin1String("vm stop")) return MachineLifecycle::stop(invocation);
        if (name == QLatin1String("vm open")) return MachineLifecycle::open(invocation);
        if (name == QLatin1String("vm image-rm")) return removeImages(invocation);
        if (name == QLatin1String("vm resize")) return MachineDisks::resize(invocation);
        if (name == QLatin1String("vm snapshot")) return MachineDisks::snapshot(invocation);
        if (name == QLatin1String("vm snapshots")) return MachineDisks::snapshots(invocation);
        if (name == QLatin1String("vm restore")) return MachineDisks::restore(invocation);
        if (name == QLatin1String("vm snapshot-rm")) return MachineDisks::removeSnapshot(invocation);
        if (name == QLatin1String("vm forward")) return MachineForwards::forward(invocation);
        if (name == QLatin1String("vm forwards")) return MachineForwards::forwards(invocation);
        if (name == QLatin1String("vm unforward")) return MachineForwards::unforward(invocation);
    } catch (const CommandFailure& failure) {
        Output::error(failure.message);
        return 1;
    } catch (const machines::VMError& error) {
        Output::error(error.message());
        return 1;
    } catch (const UsageError&) {
        // UsageError is a std::runtime_error, so the handler below would swallow it and return 1.
        // Rethrowing it here lets the caller print the usage line and exit with 2.
        throw;
    } catch (const std::exception& error) {
        Output::error(QString::fromUtf8(error.what()));
        return 1;
    }
    // Reached only when no branch matched the name, since each branch returns or throws.
    Output::error(QStringLiteral("unknown command ") + name);
    return 2;
}

} // namespace tovra::cli::MachineCommands
