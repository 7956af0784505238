/*
 * Generates two texts, a roff manual page and a bash script, by walking CommandSpec::all() once
 * for each and joining strings. Table text for the page passes through roff(), while the script
 * takes names as they are. Descriptions and option lists follow the table by themselves. The
 * environment and exit status sections, and the script's lists of commands that complete
 * container, image, project or VM names, are fixed text and have to be changed by hand.
 */
#include "HelpPages.h"

#include "CommandSpec.h"

#include <QHash>
#include <QSet>
#include <QStringList>

namespace tovra::cli::HelpPages {

namespace {

// roff reads "\" as an escape and "." or "'" at a line's start as a request.
QString roff(QString text) {
    // Backslashes go first: a-b becomes a\-b below, and a later pass over backslashes would turn
    // that into a\e-b.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
    text.replace(QLatin1Char('-'), QStringLiteral("\\-"));
    text.replace(QStringLiteral("…"), QStringLiteral("..."));
    // This test comes after the ellipsis is replaced, since "…" has by then become "..." and
    // starts with a dot; it ends up as "\&...", where \& prints nothing. Only the start of the
    // whole text is tested, so a table text should not contain line breaks.
    if (text.startsWith(QLatin1Char('.')) || text.startsWith(QLatin1Char('\''))) text.prepend(QStringLiteral("\\&"));
    return text;
}

QString spelled(const OptionSpec& option) {
    // Names are stored without dashes and their length picks the prefix: "a" and "all" give "-a,
    // --all", followed by the value name if there is one.
    QStringList names;
    for (const QString& name : option.names)
        names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    return names.join(QStringLiteral(", ")) + (option.valueName.isEmpty() ? QString() : QLatin1Char(' ') + option.valueName);
}

} // namespace

QString manPage(const QString& version) {
    QString page;
    page += QStringLiteral(".TH TOVRA 1 \"\" \"tovra ") + version + QStringLiteral("\" \"User Commands\"\n");
    page += QStringLiteral(".SH NAME\ntovra \\- containers and machines from the command line\n");
    page += QStringLiteral(".SH SYNOPSIS\n.B tovra\n.I COMMAND\n[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n");
    page += QStringLiteral(
        ".SH DESCRIPTION\n"
        "The command-line side of Tovra Containers and Tovra Machines, over the same libraries. Results go to "
        "standard output, errors and progress to standard error. Tables align and carry no colour or progress "
        "when standard output is not a terminal; \\fB\\-\\-json\\fR prints one JSON object per line and "
        "\\fB\\-q\\fR names only.\n");
    page += QStringLiteral(".SH COMMANDS\n");
    for (const CommandSpec& command : CommandSpec::all()) {
        // .TP takes the next input line as the tag and what follows as the indented body, so name
        // and arguments must share one line. The .RS and .RE around each option nest it under its
        // command.
        page += QStringLiteral(".TP\n.B tovra ") + roff(command.name);
        if (!command.arguments.isEmpty()) page += QStringLiteral(" \\fI") + roff(command.arguments) + QStringLiteral("\\fR");
        page += QLatin1Char('\n') + roff(command.summary) + QLatin1Char('\n');
        for (const OptionSpec& option : command.options)
            page += QStringLiteral(".RS\n.TP\n.B ") + roff(spelled(option)) + QLatin1Char('\n') + roff(option.description) +
                    QStringLiteral("\n.RE\n");
    }
    page += QStringLiteral(".SH COMMON OPTIONS\n");
    // ps serves as the sample for the shared options: whatever allOptions() holds beyond its own
    // options is printed here. It must stay in the command table, as the result is dereferenced
    // directly.
    const CommandSpec& ps = *CommandSpec::find(QStringLiteral("ps"));
    for (const OptionSpec& option : ps.allOptions())
        if (!ps.options.contains(option))
            page += QStringLiteral(".TP\n.B ") + roff(spelled(option)) + QLatin1Char('\n') + roff(option.description) + QLatin1Char('\n');
    page += QStringLiteral(
        ".SH ENVIRONMENT\n"
        ".TP\n.B DOCKER_HOST\nThe engine of the container commands when \\fB\\-\\-engine\\fR is not given.\n"
        ".TP\n.B TOVRA_VMS_DIR\nThe VMs folder (default: vms in the settings folder).\n"
        ".TP\n.B TOVRA_CONFIG_DIR\nThe settings folder (default: ~/.config/tovra).\n"
        ".SH EXIT STATUS\n0 on success, 1 on failure, 2 for wrong usage. \\fBvm ssh\\fR exits with ssh's status.\n"
        ".SH SEE ALSO\n.BR TovraContainers (1),\n.BR TovraMachines (1),\n.BR ssh (1)\n");
    return page;
}

QString bashCompletion() {
    QStringList top;
    QHash<QString, QStringList> grouped;
    QString cases;
    for (const CommandSpec& command : CommandSpec::all()) {
        // "vm ssh" files "ssh" under "vm"; a name without a space goes straight to the top level,
        // and the groups themselves join it further down.
        const QString group = command.name.section(QLatin1Char(' '), 0, 0);
        if (command.name.contains(QLatin1Char(' ')))
            grouped[group] << command.name.section(QLatin1Char(' '), 1);
        else
            top << command.name;
        // Both spellings of an option are offered, and the full command name is the case label, so
        // "vm ssh" must match the two words the script joins.
        QStringList words;
        for (const OptionSpec& option : command.allOptions())
            for (const QString& name : option.names) words << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        cases += QStringLiteral("        \"") + command.name + QStringLiteral("\") options=\"") + words.join(QLatin1Char(' ')) +
                 QStringLiteral("\" ;;\n");
    }
    // The tests are chained with "||" into the condition of the script's elif, which decides
    // whether a second word belongs to the command. Without at least one group that condition
    // would be empty and bash would reject the script.
    QString groupTests, groupCases;
    for (const QString& group : CommandSpec::groups()) {
        top << group;
        groupTests += (groupTests.isEmpty() ? QString() : QStringLiteral(" || ")) + QStringLiteral("[ \"$command\" = ") + group +
                      QStringLiteral(" ]");
        groupCases += QStringLiteral("        ") + group + QStringLiteral(") COMPREPLY=($(compgen -W \"") +
                      grouped.value(group).join(QLatin1Char(' ')) + QStringLiteral(" --help\" -- \"$cur\")); return ;;\n");
    }
    // The placeholders follow the order of the arguments below, not their place in the text, and
    // are filled in one pass, so inserted text is not searched for more. For "tovra vm ssh" the
    // loop reads "vm", sees a group, joins "vm ssh" and stops; after "vm" alone the group case
    // returns its sub-commands. Names come from running tovra with -q at completion time, so that
    // output has to stay bare names. shell and exec leave out -a and thus offer running containers
    // only.
    return QStringLiteral(
               "# bash completion for tovra\n"
               "_tovra() {\n"
               "    local cur command=\"\" word i options=\"\"\n"
               "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
               "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
               "        word=\"${COMP_WORDS[i]}\"\n"
               "        case \"$word\" in -*) continue ;; esac\n"
               "        if [ -z \"$command\" ]; then command=\"$word\"; elif %4; then command=\"$command $word\"; break; else break; fi\n"
               "    done\n"
               "    case \"$command\" in\n"
               "        \"\") COMPREPLY=($(compgen -W \"%1 --help --version\" -- \"$cur\")); return ;;\n"
               "%2"
               "%3"
               "    esac\n"
               "    if [[ \"$cur\" == -* ]]; then COMPREPLY=($(compgen -W \"$options\" -- \"$cur\")); return; fi\n"
               "    case \"$command\" in\n"
               "        logs|stats|start|stop|restart|rm) COMPREPLY=($(compgen -W \"$(tovra ps -a -q 2>/dev/null)\" -- \"$cur\")) ;;\n"
               "        shell|exec) COMPREPLY=($(compgen -W \"$(tovra ps -q 2>/dev/null)\" -- \"$cur\")) ;;\n"
               "        run|rmi) COMPREPLY=($(compgen -W \"$(tovra images -q 2>/dev/null)\" -- \"$cur\")) ;;\n"
               "        \"project start\"|\"project stop\"|\"project restart\"|\"project rm\") COMPREPLY=($(compgen -W \"$(tovra project ls -q 2>/dev/null)\" -- \"$cur\")) ;;\n"
               "        \"vm rm\"|\"vm ssh\"|\"vm console\"|\"vm ssh-config\"|\"vm start\"|\"vm stop\"|\"vm resize\"|\"vm snapshot\"|\"vm snapshots\"|\"vm restore\"|\"vm snapshot-rm\"|\"vm forward\"|\"vm forwards\"|\"vm unforward\") COMPREPLY=($(compgen -W \"$(tovra vm list -q 2>/dev/null)\" -- \"$cur\")) ;;\n"
               "        \"vm image-rm\") COMPREPLY=($(compgen -W \"$(tovra vm images -q 2>/dev/null)\" -- \"$cur\")) ;;\n"
               "    esac\n"
               "}\n"
               "complete -F _tovra tovra\n")
        .arg(top.join(QLatin1Char(' ')), groupCases, cases, groupTests);
}

} // namespace tovra::cli::HelpPages
