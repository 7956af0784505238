// tovra: the headless command of Tovra Containers and Tovra Machines.
#include "CommandSpec.h"
#include "ContainerCommands.h"
#include "HelpPages.h"
#include "Invocation.h"
#include "MachineCommands.h"
#include "Output.h"

#include <QCoreApplication>
#include <QSet>
#include <cstdio>

using namespace tovra::cli;

namespace {

// Text goes out as UTF-8 bytes through the C stream. The temporary byte array lives until the end
// of the statement, so the pointer stays valid for the whole call.
void printTo(FILE* file, const QString& text) {
    std::fputs(text.toUtf8().constData(), file);
}

// The help of a group of commands ("vm", "project").
QString groupOverview(const QString& group) {
    QString text = QStringLiteral("Usage: tovra ") + group + QStringLiteral(" COMMAND [OPTIONS] [ARGUMENTS]\n\nCommands:\n");
    // The space is part of the prefix, so a group "vm" picks up "vm ls" but not a command whose
    // name merely begins with the same letters. The prefix is then cut off, and the remaining name
    // is padded to 11 columns to line the summaries up.
    const QString prefix = group + QLatin1Char(' ');
    for (const CommandSpec& command : CommandSpec::all())
        if (command.name.startsWith(prefix))
            text += QStringLiteral("  ") + command.name.mid(prefix.size()).leftJustified(11) + QStringLiteral("  ") + command.summary +
                    QLatin1Char('\n');
    return text;
}

// The index of the first word that is not an option (nor an option's value), from `start`; -1 when none.
qsizetype commandWord(const QStringList& words, qsizetype start) {
    // The command is not known yet at this point, so the long options that take a value are
    // gathered from the whole command table. Without this set, the value in "--name web ls" would
    // be taken for the command.
    QSet<QString> takingValues;
    for (const CommandSpec& command : CommandSpec::all())
        for (const OptionSpec& option : command.allOptions())
            if (!option.valueName.isEmpty())
                for (const QString& name : option.names)
                    if (name.size() > 1) takingValues.insert(QStringLiteral("--") + name);
    for (qsizetype i = start; i < words.size(); ++i) {
        const QString& word = words.at(i);
        // A "--" before any command word ends the search, and what follows it is never looked at.
        if (word == QLatin1String("--")) return -1;
        // Steps over the option and its separate value. The "--name=value" form is a single word
        // that is not in the set, so it is passed over alone by the dash test below.
        if (takingValues.contains(word)) {
            ++i;
            continue;
        }
        // A lone "-" counts as a word, not as an option.
        if (!word.startsWith(QLatin1Char('-')) || word == QLatin1String("-")) return i;
    }
    return -1;
}

// The message and the hint both go to stderr, which keeps stdout clean for scripts, and 2 sets a
// wrong command line apart from other failures.
int usage(const QString& message, const QString& hint) {
    Output::error(message);
    printTo(stderr, hint);
    return 2;
}

// Finds the command word or words, takes them out of the list and hands the remaining words to the
// parser. The result is the exit status of the process.
int dispatch(const QStringList& words) {
    const qsizetype first = commandWord(words, 0);
    if (first < 0) {
        // Without a command word, only the global options mean something. They are tested in a
        // fixed order, so "--help --version" prints the version.
        if (words.contains(QStringLiteral("--help-man"))) {
            printTo(stdout, HelpPages::manPage(QCoreApplication::applicationVersion()));
            return 0;
        }
        if (words.contains(QStringLiteral("--completion-bash"))) {
            printTo(stdout, HelpPages::bashCompletion());
            return 0;
        }
        if (words.contains(QStringLiteral("--version"))) {
            printTo(stdout, QStringLiteral("tovra ") + QCoreApplication::applicationVersion() + QLatin1Char('\n'));
            return 0;
        }
        if (words.contains(QStringLiteral("--help")) || words.contains(QStringLiteral("-h"))) {
            printTo(stdout, overviewText());
            return 0;
        }
        return usage(words.isEmpty() ? QStringLiteral("missing COMMAND") : QStringLiteral("unknown option ") + words.first(),
                     overviewText());
    }
    QStringList rest = words;
    // Taking the name out moves the next word to the same index, so the search for a group's
    // second word starts at first again. For "vm ls --all", rest becomes "ls --all" and second is
    // 0. Options written before the command stay in rest and are parsed with it.
    QString name = rest.takeAt(first);
    const QString group = CommandSpec::groups().contains(name) ? name : QString();
    if (!group.isEmpty()) {
        qsizetype second = commandWord(rest, first);
        // A group with a default command runs it when no second word is given, unless help was
        // asked for: then the branch below prints the group's commands.
        if (second < 0 && !CommandSpec::groupDefault(group).isEmpty() && !rest.contains(QStringLiteral("--help")) &&
            !rest.contains(QStringLiteral("-h"))) {
            rest.insert(first, CommandSpec::groupDefault(group));
            second = first;
        }
        if (second < 0) {
            if (rest.contains(QStringLiteral("--help")) || rest.contains(QStringLiteral("-h"))) {
                printTo(stdout, groupOverview(group));
                return 0;
            }
            return usage(QStringLiteral("missing ") + group + QStringLiteral(" COMMAND"), groupOverview(group));
        }
        name += QLatin1Char(' ') + rest.takeAt(second);
    }
    const CommandSpec* command = CommandSpec::find(name);
    if (!command)
        return usage(QStringLiteral("unknown command ") + name,
                     group.isEmpty() ? QStringLiteral("Run 'tovra --help' for the commands.\n") : groupOverview(group));
    Invocation invocation;
    // The run is inside the try as well, so a UsageError thrown while a command is running is
    // reported just like one from parsing.
    try {
        invocation = Invocation::parse(*command, rest);
        if (invocation.isSet(QStringLiteral("h"))) {
            printTo(stdout, command->helpText());
            return 0;
        }
        return command->takesEngine ? ContainerCommands::run(invocation) : MachineCommands::run(invocation);
    } catch (const UsageError& error) {
        // The hint is the first line of the command's help, followed by where to read the rest.
        return usage(error.message(), command->helpText().section(QLatin1Char('\n'), 0, 0) +
                                          QStringLiteral("\nRun 'tovra ") + name + QStringLiteral(" --help' for more.\n"));
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovra"));
    // Must be set before dispatch(), which reads the version back for --version and the man page.
    QCoreApplication::setApplicationVersion(QStringLiteral(TOVRA_VERSION));
    const int status = dispatch(app.arguments().mid(1));
    // Checked after the command is done: when output was lost, a success turns into 1, while a
    // status that already tells of a failure, such as 2, is kept.
    if (const QString lost = Output::finishStdout(); !lost.isEmpty()) {
        Output::error(lost);
        return status == 0 ? 1 : status;
    }
    return status;
}
