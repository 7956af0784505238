#pragma once

#include "CommandSpec.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace tovra::cli {

// Wrong usage: the message is printed with the command's usage line, and the exit status is 2.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A command line read against one command's options: options may stand anywhere before "--",
// short switches combine ("-aq"), values follow as "--name VALUE" or "--name=VALUE".
struct Invocation {
    const CommandSpec* command = nullptr;
    QHash<QString, QStringList> values; // by the option's first name; a switch holds one empty string
    QStringList arguments;              // positional, before "--"
    QStringList afterDashes;            // everything after "--"
    bool sawDashes = false;

    bool isSet(const QString& name) const { return values.contains(name); }
    QString value(const QString& name) const { return values.value(name).value(0); }
    QStringList allValues(const QString& name) const { return values.value(name); }
    bool json() const { return isSet(QStringLiteral("json")); }
    bool quiet() const { return isSet(QStringLiteral("q")); }

    // Throws UsageError for an unknown option, a missing value or the wrong number of arguments.
    static Invocation parse(const CommandSpec& command, const QStringList& words);
};

} // namespace tovra::cli
