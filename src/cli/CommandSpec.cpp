/*
 * Holds the table of commands that tovra offers and turns it into help text. A row is plain data:
 * the name, the argument synopsis, the summary, the options, two flags and the argument counts.
 * Lookup by name and both help writers read the same list, so a new row shows up in all three
 * without further code. The options shared by many commands are kept out of the rows and are added
 * from the flags when a command's option list is asked for. Nothing here runs a command or checks
 * what the user typed.
 */
#include "CommandSpec.h"

#include <QCoreApplication>
#include <algorithm>

namespace tovra::cli {

namespace {

// The four shared options are namespace-scope objects built at program start, unlike the command
// table, which is built on first use. Code that runs during static initialisation in another
// source file can therefore call all(), but must not count on allOptions() or helpText(), which
// read these objects.
const OptionSpec jsonOption{{QStringLiteral("json")}, {}, QStringLiteral("One JSON object per line instead of a table.")};
const OptionSpec quietOption{{QStringLiteral("q"), QStringLiteral("quiet")}, {}, QStringLiteral("Names only, one per line.")};
// The order of defaults is only described here; DOCKER_HOST is not read in this code. If the order
// in which an engine is picked changes, this text has to change with it.
const OptionSpec engineOption{{QStringLiteral("engine")}, QStringLiteral("URL"),
                              QStringLiteral("The engine to talk to: unix:///path/to/socket or "
                                             "ssh://[user@]host[:port]. Default: DOCKER_HOST, else the "
                                             "engine chosen in Tovra Containers, else the first one found.")};
const OptionSpec helpOption{{QStringLiteral("h"), QStringLiteral("help")}, {}, QStringLiteral("This help.")};

// Builds the left column of an option's help line. The dash is chosen by length: a name of one
// character gets "-", a longer one "--", so the names are stored without dashes. With q and quiet
// the result is "-q, --quiet"; with engine and its value name URL it is "--engine URL". An option
// that takes no value has an empty value name and ends after its last name.
QString optionSynopsis(const OptionSpec& option) {
    QString text;
    for (const QString& name : option.names) {
        if (!text.isEmpty()) text += QStringLiteral(", ");
        text += (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    }
    if (!option.valueName.isEmpty()) text += QLatin1Char(' ') + option.valueName;
    return text;
}

} // namespace

// Returns the one table, built on the first call and the same object on each later call. C++
// guarantees that a local static is initialised once even when threads race to it. The list is
// const, so references and pointers into it stay valid until the program's statics are destroyed.
// Row order matters to the reader: overviewText() prints the commands in this order.
const QList<CommandSpec>& CommandSpec::all() {
    static const QList<CommandSpec> commands = [] {
        // The texts contain characters outside ASCII, such as the ellipsis in "NAME…", so they are
        // decoded explicitly as UTF-8. This file has to stay saved as UTF-8 for them to come out
        // right.
        const auto s = [](const char* text) { return QString::fromUtf8(text); };
        QList<CommandSpec> list;
        // The values after the options are positional: takesEngine, takesOutput, then the fewest
        // and the most arguments. Here 0, 0 means no argument at all; elsewhere -1 as the upper
        // count means no limit, as in the rows whose synopsis ends in "NAME…". Swapping the two
        // flags would still compile but would offer the wrong shared options.
        list.append({s("ps"), {}, s("List containers (running ones unless -a), with their compose project."),
                     {{{s("a"), s("all")}, {}, s("Stopped containers too.")},
                      {{s("filter")}, s("KEY=VALUE"), s("The engine's own filter (status=exited, label=KEY=VALUE, name=NAME, …); may repeat.")},
                      {{s("project")}, s("NAME"), s("Only the containers of this compose project.")}},
                     true, true, 0, 0});
        list.append({s("images"), {}, s("List images with their size and the containers that use them."), {}, true, true, 0, 0});
        // The lower count is 0 because --project can stand in for NAME, so the counts alone do not
        // say that one of the two is needed. takesOutput is false: the log is passed on as it is,
        // and --json and --quiet are not listed for it.
        list.append({s("logs"), s("NAME | --project PROJECT"), s("Print a container's log: its standard output to standard output, its standard error to standard error; "
                                                "with --project, a compose project's containers merged in time order, each line after its service."),
                     {{{s("f"), s("follow")}, {}, s("Keep printing as the container writes, until it stops or you press Ctrl+C.")},
                      {{s("tail")}, s("LINES"), s("Only the last LINES lines.")},
                      {{s("t"), s("timestamps")}, {}, s("Each line after the time the engine received it, as the window's Log history shows it.")},
                      {{s("project")}, s("PROJECT"), s("Every container of this compose project as one stream, as the project header's Logs shows it.")}},
                     true, false, 0, 1});
        // The counts allow any number of names because the plain form accepts them. That --history
        // wants a single NAME, and that --for ends at 900 (15 minutes of 60 seconds, the span of
        // the sparkline), is stated only in the texts and not by the counts.
        list.append({s("stats"), s("[NAME…]"),
                     s("Show the live CPU and memory use of containers (the running ones without NAME), as the window's rows "
                       "show it: redrawn every second until Ctrl+C, one block per sample when not on a terminal."),
                     {{{s("no-stream")}, {}, s("Print one sample and exit.")},
                      {{s("history")}, {}, s("With one NAME: sample it once a second (for --for SECONDS, else until Ctrl+C), then "
                                             "print every sample kept, as the row's sparkline draws the last 15 minutes.")},
                      {{s("for")}, s("SECONDS"), s("How long --history samples (up to 900).")}},
                     true, true, 0, -1});
        list.append({s("shell"), s("NAME"),
                     s("Replace this process with a shell in a running container (bash, else sh), as the window's Shell opens it."),
                     {}, true, false, 1, 1});
        // The upper count of 1 covers NAME alone; the words of COMMAND are not part of it. The
        // first of the two extra flags is also set for run and vm ssh, the other rows whose
        // synopsis has a command after "--". The second is set only here, where the synopsis shows
        // the "--" itself as optional.
        list.append({s("exec"), s("NAME [--] COMMAND…"),
                     s("Replace this process with COMMAND run in a running container; its exit status is the command's."),
                     {}, true, false, 1, 1, true, true});
        list.append({s("start"), s("NAME…"), s("Start containers; a paused one is resumed, as the window's start button does."), {}, true, true, 1, -1});
        list.append({s("stop"), s("NAME…"), s("Stop containers."), {}, true, true, 1, -1});
        list.append({s("restart"), s("NAME…"), s("Restart containers."), {}, true, true, 1, -1});
        list.append({s("rm"), s("NAME…"), s("Remove containers; their named volumes are kept."),
                     {{{s("f"), s("force")}, {}, s("Remove running containers too.")}}, true, true, 1, -1});
        list.append({s("run"), s("IMAGE [-- COMMAND…]"),
                     s("Replace this process with the image run in a throw-away container, as the window's Run does; its exit "
                       "status is the container's."),
                     {}, true, false, 1, 1, true});
        list.append({s("rmi"), s("IMAGE…"),
                     s("Remove images: a tag named removes that tag, an id the image with all its tags; an image a container "
                       "uses is refused."),
                     {}, true, true, 1, -1});
        list.append({s("pull"), s("REFERENCE"), s("Pull an image; progress goes to standard error."), {}, true, true, 1, 1});
        list.append({s("prune"), {}, s("Remove untagged images no container uses."), {}, true, true, 0, 0});
        list.append({s("inspect"), s("NAME"),
                     s("Show a container in full, as the window's details pane does: state, command, image, ports, environment "
                       "(values that look like credentials hidden), mounts, networks, labels, times and limits."),
                     {{{s("show-secrets")}, {}, s("Show the values that look like credentials too.")}}, true, true, 1, 1});
        // A grouped command is one row whose name holds both words with a single space between
        // them. find() compares the whole string, so the spacing must be exact.
        list.append({s("volumes ls"), {}, s("List volumes with their size (from the engine's disk usage), the containers that use them and their age."),
                     {{{s("no-size")}, {}, s("Leave sizes out, which the engine may take long to measure.")}}, true, true, 0, 0});
        list.append({s("volumes rm"), s("VOLUME…"), s("Remove volumes; one a container uses is refused, with its users named."), {}, true, true, 1, -1});
        list.append({s("volumes prune"), {}, s("Remove every volume no container uses, after listing them with the space they free."),
                     {{{s("f"), s("force")}, {}, s("Do not ask.")}}, true, true, 0, 0});
        list.append({s("networks ls"), {}, s("List networks with their subnet and gateway and the containers attached, with their addresses."), {}, true, true, 0, 0});
        list.append({s("networks rm"), s("NETWORK…"), s("Remove networks; the engine refuses its own and those containers use."), {}, true, true, 1, -1});
        list.append({s("networks prune"), {}, s("Remove every network no container uses (never the engine's own)."),
                     {{{s("f"), s("force")}, {}, s("Do not ask.")}}, true, true, 0, 0});
        list.append({s("project ls"), {}, s("List compose projects with their containers and how many of them run."), {}, true, true, 0, 0});
        list.append({s("project start"), s("PROJECT…"),
                     s("Start every container of compose projects, in the order of their depends_on labels."), {}, true, true, 1, -1});
        list.append({s("project stop"), s("PROJECT…"), s("Stop every container of compose projects, dependents first."), {}, true, true, 1, -1});
        list.append({s("project restart"), s("PROJECT…"), s("Stop, then start every container of compose projects."), {}, true, true, 1, -1});
        list.append({s("project rm"), s("PROJECT…"),
                     s("Stop and remove every container of compose projects, and their networks nothing else uses; volumes "
                       "are kept."),
                     {}, true, true, 1, -1});
        // The vm rows all have takesEngine false, so their help does not offer --engine.
        list.append({s("vm list"), {}, s("List machines; their live state when Tovra Machines runs."), {}, false, true, 0, 0});
        list.append({s("vm info"), s("NAME"), s("Show one machine: its resources, image, network and user, its state and address, the SSH command, port forwards, shared folders and snapshots."), {}, false, true, 1, 1});
        list.append({s("vm images"), {}, s("List the image catalogue and what the image cache holds."), {}, false, true, 0, 0});
        list.append({s("vm pull"), s("IMAGE"), s("Fetch a catalogue image into the image cache ahead of time, checked as a creation checks it; progress goes to standard error."), {}, false, true, 1, 1});
        // The lower count is 0 because --unused selects the images without any ID being given.
        list.append({s("vm image-rm"), s("[ID…]"), s("Remove images from the image cache; machines made from them keep their own disks."),
                     {{{s("unused")}, {}, s("Every cached image no machine was made from.")},
                      {{s("f"), s("force")}, {}, s("Remove an image machines were made from too.")}},
                     false, true, 0, -1});
        // The defaults 2, 2048 and 20, and the note that --image is required, are only words in
        // the help. Changing a default elsewhere means changing it here too.
        list.append({s("vm create"), s("NAME"), s("Make a machine from a catalogue image; the stages go to standard error."),
                     {{{s("image")}, s("ID"), s("The catalogue image (see tovra vm images); required.")},
                      {{s("cpus")}, s("N"), s("Processors (default 2).")},
                      {{s("memory")}, s("MiB"), s("Memory in MiB (default 2048).")},
                      {{s("disk")}, s("GiB"), s("Disk size in GiB (default 20).")}},
                     false, true, 1, 1});
        // The value name of --wait is the literal word to type, not a placeholder, which is why it
        // is in lower case: the help shows "--wait ssh".
        list.append({s("vm start"), s("NAME"), s("Start a machine in the running Tovra Machines (started without a window when none runs)."),
                     {{{s("wait")}, s("ssh"), s("Return only once the machine's SSH server answers.")},
                      {{s("timeout")}, s("SECONDS"), s("With --wait: fail (status 1) when the SSH server has not answered after SECONDS.")},
                      {{s("no-save")}, {}, s("Start Without Saving Changes: the disk and the firmware's variables in QEMU's snapshot mode, so what the run writes is gone when it ends.")}},
                     false, true, 1, 1});
        list.append({s("vm stop"), s("NAME"), s("Shut a machine down and wait until it is off."),
                     {{{s("force")}, {}, s("Power it off at once instead of asking the guest.")}}, false, true, 1, 1});
        // With both flags false and no options of its own, this command's option list is just
        // --help.
        list.append({s("vm open"), {}, s("Bring the Tovra Machines window up (starting the program when it does not run)."), {}, false, false, 0, 0});
        list.append({s("vm rm"), s("NAME"), s("Move a stopped machine's folder to the Trash."), {}, false, true, 1, 1});
        list.append({s("vm resize"), s("NAME GIB"), s("Grow a stopped machine's disk to GIB GiB; the guest grows its root file system at its next boot."), {}, false, true, 2, 2});
        list.append({s("vm snapshot"), s("NAME"), s("Take a snapshot of a stopped machine: instant where the file system shares blocks, else a sparse copy with its progress on standard error."),
                     {{{s("name")}, s("LABEL"), s("The snapshot's name (default: snapshot).")}}, false, true, 1, 1});
        list.append({s("vm snapshots"), s("NAME"), s("List a machine's snapshots, newest first: id, name, time, and instant or the room the copy took."), {}, false, true, 1, 1});
        list.append({s("vm restore"), s("NAME SNAPSHOT"), s("Put a stopped machine back to a snapshot (its id, or its name); what changed since is lost, the snapshot stays."), {}, false, true, 2, 2});
        list.append({s("vm snapshot-rm"), s("NAME SNAPSHOT"), s("Delete a snapshot of a stopped machine; it is erased, not moved to the Trash."), {}, false, true, 2, 2});
        // Two or three arguments: NAME and GUEST_PORT are needed, and LOCAL_PORT may be left out
        // to have a free one chosen.
        list.append({s("vm forward"), s("NAME GUEST_PORT [LOCAL_PORT]"), s("Forward a guest's TCP port to 127.0.0.1 (a free local port chosen when none is given) and print the address; kept for later starts."), {}, false, true, 2, 3});
        list.append({s("vm forwards"), s("NAME"), s("List a machine's port forwards; on a running machine, those its start left out because another program held their local port are marked \"not open: port in use\"."), {}, false, true, 1, 1});
        // The forward is identified by its local port, the third argument of vm forward, not by
        // the guest's port.
        list.append({s("vm unforward"), s("NAME LOCAL_PORT"), s("Close a port forward and drop it from the machine's record."), {}, false, true, 2, 2});
        list.append({s("vm ssh-config"), s("[NAME]"), s("Print the OpenSSH entry of a machine (of every machine that has one without NAME)."),
                     {{{s("add-include")}, {}, s("Instead, add one Include line for every machine's entry at the top of ~/.ssh/config, "
                                                 "as Add Machines to SSH Configuration does, so that ssh tovra-NAME works from any "
                                                 "terminal; a link or a read-only file is left alone and the line to add is printed.")}},
                     false, false, 0, 1});
        list.append({s("vm ssh"), s("NAME [-- COMMAND…]"), s("Replace this process with ssh to a running machine; its exit status is ssh's."), {}, false, false, 1, -1, true});
        list.append({s("vm console"), s("NAME"), s("Attach this terminal to a running machine's serial console."), {}, false, false, 1, 1});
        return list;
    }();
    return commands;
}

// These are the first words of the two-word names in the table. A row that starts a new group
// needs its word added here as well.
QStringList CommandSpec::groups() {
    return {QStringLiteral("project"), QStringLiteral("vm"), QStringLiteral("volumes"), QStringLiteral("networks")};
}

// Gives the second word to assume when a group is typed alone: "volumes" yields "ls", which makes
// up the table's name "volumes ls". For project, vm and any other word the result is an empty
// string, meaning there is no default.
QString CommandSpec::groupDefault(const QString& group) {
    // "tovra volumes" lists them, as "docker volume ls" would be typed.
    if (group == QLatin1String("volumes") || group == QLatin1String("networks")) return QStringLiteral("ls");
    return {};
}

// Returns a pointer into the static table, or nullptr when no row has exactly this name; the
// caller must not delete it. A group word alone, such as "volumes", is not a row and gives
// nullptr. With two rows of the same name, the first would win.
const CommandSpec* CommandSpec::find(const QString& name) {
    const auto& commands = all();
    const auto found = std::find_if(commands.begin(), commands.end(), [&](const CommandSpec& c) { return c.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

// Works on a copy, so the row in the table keeps only its own options. Those come first, then the
// shared ones, with --help last, and the help prints them in that order. A row should not reuse
// json, q, quiet, engine, h or help for an option of its own, since nothing here removes
// duplicates.
QList<OptionSpec> CommandSpec::allOptions() const {
    QList<OptionSpec> list = options;
    if (takesOutput) list << jsonOption << quietOption;
    if (takesEngine) list << engineOption;
    list << helpOption;
    return list;
}

QString CommandSpec::helpText() const {
    QString text = QStringLiteral("Usage: tovra ") + name + QStringLiteral(" [OPTIONS]");
    if (!arguments.isEmpty()) text += QLatin1Char(' ') + arguments;
    text += QStringLiteral("\n\n") + summary + QStringLiteral("\n\nOptions:\n");
    const QList<OptionSpec> list = allOptions();
    // The width is that of the longest synopsis. For images these are "--json" (6), "-q, --quiet"
    // (11), "--engine URL" (12) and "-h, --help" (10), so the width is 12 and each description
    // starts after 2 + 12 + 2 = 16 characters. The type must be qsizetype, as size() returns it
    // and std::max needs both arguments to be of one type.
    qsizetype width = 0;
    for (const OptionSpec& option : list) width = std::max(width, optionSynopsis(option).size());
    for (const OptionSpec& option : list)
        text += QStringLiteral("  ") + optionSynopsis(option).leftJustified(width) + QStringLiteral("  ") +
                option.description + QLatin1Char('\n');
    return text;
}

QString overviewText() {
    QString text = QStringLiteral(
        "Usage: tovra COMMAND [OPTIONS] [ARGUMENTS]\n\n"
        "Containers and machines from the command line, over the libraries of Tovra Containers and Tovra "
        "Machines.\nResults go to standard output, errors and progress to standard error. Exit status: 0 on "
        "success,\n1 on failure, 2 for wrong usage.\n\nCommands:\n");
    // The longest name is "project restart" with 15 characters, so "ps" is padded with 13 spaces
    // and then the gap of two. Each summary is printed on one line without wrapping, however long
    // it is.
    qsizetype width = 0;
    for (const CommandSpec& command : CommandSpec::all()) width = std::max(width, command.name.size());
    for (const CommandSpec& command : CommandSpec::all())
        text += QStringLiteral("  ") + command.name.leftJustified(width) + QStringLiteral("  ") + command.summary +
                QLatin1Char('\n');
    text += QStringLiteral("\nEvery command takes --help. Also: tovra --version, tovra --help-man (this help as a "
                           "manual page).\n");
    return text;
}

} // namespace tovra::cli
