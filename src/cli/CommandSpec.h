#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tovra::cli {

// One option of a command, as its help, the man page and the completion list show it.
struct OptionSpec {
    QStringList names;  // "a", "all": one letter is the short form
    QString valueName;  // empty for a switch
    QString description;

    bool operator==(const OptionSpec&) const = default;
};

// One command of `tovra`: what its --help says and what its parser accepts. The man page and the
// shell completion are made from this same table, so the three never disagree.
struct CommandSpec {
    QString name;      // "ps", "vm list"
    QString arguments; // the synopsis after the options: "NAME…", "[-- COMMAND…]"
    QString summary;
    QList<OptionSpec> options;
    bool takesEngine = false; // --engine URL (container commands)
    bool takesOutput = true;  // --json and -q
    int minArguments = 0;
    int maxArguments = 0;     // -1: any number
    // A command line to run follows "--" ("vm ssh NAME -- uname -a"). With `commandFollows` it is
    // required and may also follow the arguments without "--": every word after the last argument
    // is the command's own, options included ("exec web ls -la").
    bool takesCommand = false;
    bool commandFollows = false;

    // The words that head a group of commands ("vm", "project").
    static QStringList groups();
    // The command a group's word alone runs ("volumes" is "volumes ls"); empty when it needs one.
    static QString groupDefault(const QString& group);
    // All commands, containers first, in the order the top-level help lists them.
    static const QList<CommandSpec>& all();
    static const CommandSpec* find(const QString& name);
    // The options every command (or every container command) takes besides its own.
    QList<OptionSpec> allOptions() const;
    // The command's whole --help text.
    QString helpText() const;
};

// The top-level help: usage, the commands and the common options.
QString overviewText();

} // namespace tovra::cli
