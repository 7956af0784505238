/*
 * Sorts the words after a command into options, arguments and a trailing command in one pass from
 * left to right, then checks the result against the CommandSpec. Wrong usage is thrown as
 * UsageError at the first problem met. The Invocation keeps a pointer to the CommandSpec, which
 * therefore has to outlive it.
 */
#include "Invocation.h"

#include <optional>

namespace tovra::cli {

namespace {

// The pointer leads into the given list, so parse() keeps its copy of the options in a local for
// the whole loop.
const OptionSpec* findOption(const QList<OptionSpec>& options, const QString& name) {
    for (const OptionSpec& option : options)
        if (option.names.contains(name)) return &option;
    return nullptr;
}

} // namespace

Invocation Invocation::parse(const CommandSpec& command, const QStringList& words) {
    Invocation invocation;
    invocation.command = &command;
    const QList<OptionSpec> options = command.allOptions();
    // Values are filed under the option's first name, whichever spelling was typed. index is the
    // outer loop's counter: taking the next word as a value moves it on, so that word is not read
    // again as an argument.
    const auto take = [&](const OptionSpec& option, const QString& spelled, qsizetype& index,
                          const std::optional<QString>& inlineValue) {
        if (option.valueName.isEmpty()) {
            if (inlineValue) throw UsageError(spelled + QStringLiteral(" takes no value"));
            // A repeated flag still leaves one empty entry, whereas repeated values are appended
            // in order.
            invocation.values[option.names.first()] = QStringList{QString()};
            return;
        }
        QString value;
        if (inlineValue)
            value = *inlineValue;
        else if (index + 1 < words.size())
            value = words.at(++index);
        else
            throw UsageError(spelled + QStringLiteral(" needs a value (") + option.valueName + QLatin1Char(')'));
        invocation.values[option.names.first()].append(value);
    };
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString& word = words.at(i);
        // Once the arguments are complete, the rest is the command with its own options: with a
        // maximum of 1, "web ls -l" gives the argument "web" and the command "ls -l". A "--" here
        // is left to the next branch, which drops it.
        if (command.commandFollows && command.maxArguments >= 0 && invocation.arguments.size() == command.maxArguments &&
            word != QLatin1String("--")) {
            invocation.afterDashes = words.mid(i);
            break;
        }
        if (word == QLatin1String("--")) {
            invocation.sawDashes = true;
            invocation.afterDashes = words.mid(i + 1);
            break;
        }
        if (word.startsWith(QLatin1String("--"))) {
            // Only the first "=" splits: "--tail=5" has it at 6, so four characters from 2 give
            // "tail" and the value is "5".
            const qsizetype equals = word.indexOf(QLatin1Char('='));
            const QString name = word.mid(2, equals < 0 ? -1 : equals - 2);
            const OptionSpec* option = findOption(options, name);
            // A one-letter name is refused after two dashes, even if the table has it.
            if (!option || name.size() == 1) throw UsageError(QStringLiteral("unknown option ") + word.left(equals < 0 ? word.size() : equals));
            take(*option, QStringLiteral("--") + name, i,
                 equals < 0 ? std::nullopt : std::optional<QString>(word.mid(equals + 1)));
        } else if (word.startsWith(QLatin1Char('-')) && word.size() > 1) {
            // "-aq" is "-a -q"; a short option with a value takes the rest of the word or the next one.
            for (qsizetype c = 1; c < word.size(); ++c) {
                const QString name = word.mid(c, 1);
                const OptionSpec* option = findOption(options, name);
                if (!option) throw UsageError(QStringLiteral("unknown option -") + name);
                // "-n5" gives n the value "5"; with nothing left in the word, take() reads the
                // next one.
                if (!option->valueName.isEmpty() && c + 1 < word.size()) {
                    take(*option, QStringLiteral("-") + name, i, word.mid(c + 1));
                    break;
                }
                take(*option, QStringLiteral("-") + name, i, std::nullopt);
            }
        } else {
            // A lone "-" also ends up here.
            invocation.arguments.append(word);
        }
    }
    // Help skips the checks below, so it works without the required arguments.
    if (invocation.isSet(QStringLiteral("h"))) return invocation;
    const qsizetype count = invocation.arguments.size();
    // The count of arguments given is also the index of the first missing one: with "NAME SIZE"
    // and one given, the message names SIZE.
    if (count < command.minArguments)
        throw UsageError(QStringLiteral("missing ") + command.arguments.section(QLatin1Char(' '), int(count), int(count)).remove(QLatin1Char('[')));
    // A negative maximum means no limit.
    if (command.maxArguments >= 0 && count > command.maxArguments)
        throw UsageError(QStringLiteral("unexpected argument ") + invocation.arguments.at(command.maxArguments));
    if (invocation.sawDashes && !command.takesCommand) throw UsageError(QStringLiteral("unexpected \"--\""));
    if (command.commandFollows && invocation.afterDashes.isEmpty()) throw UsageError(QStringLiteral("missing COMMAND"));
    if (invocation.json() && invocation.quiet()) throw UsageError(QStringLiteral("--json and -q exclude each other"));
    return invocation;
}

} // namespace tovra::cli
