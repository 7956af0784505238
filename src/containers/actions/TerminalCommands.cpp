#include "TerminalCommands.h"

namespace tovra::TerminalCommands {

using engine::DockerContainer;
using engine::DockerImage;

QString shellQuoted(const QString& text) {
    // Single quotes protect everything but a single quote itself, which must leave the quoted text,
    // be escaped, and re-enter it; otherwise a container name could end the quoting and run commands.
    return u'\'' + QString(text).replace(u'\'', u"'\\''"_qs) + u'\'';
}

// Names and references come from the engine, which may be a remote machine: each goes after "--",
// where the CLI reads it as the container or image and never as one of its own options.

namespace {

QString interactive(bool terminal) {
    return terminal ? u"-it"_qs : u"-i"_qs;
}

} // namespace

TerminalCommand shell(const QString& cli, const DockerContainer& container, bool terminal) {
    const QString name = container.commandName();
    return {name + u" \u2014 shell"_qs,
            {cli, u"exec"_qs, interactive(terminal), u"--"_qs, name, u"sh"_qs, u"-c"_qs,
             u"command -v bash >/dev/null && exec bash || exec sh"_qs},
            false};
}

TerminalCommand exec(const QString& cli, const DockerContainer& container, const QStringList& command, bool terminal) {
    const QString name = container.commandName();
    return {name + u" \u2014 "_qs + command.value(0), QStringList{cli, u"exec"_qs, interactive(terminal), u"--"_qs, name} + command,
            false};
}

TerminalCommand logs(const QString& cli, const DockerContainer& container) {
    const QString name = container.commandName();
    return {name + u" \u2014 logs"_qs,
            {cli, u"logs"_qs, u"-f"_qs, u"--tail"_qs, u"500"_qs, u"--"_qs, name},
            true};
}

TerminalCommand history(const QString& cli, const DockerContainer& container) {
    const QString name = container.commandName();
    return {name + u" \u2014 log history"_qs,
            {u"sh"_qs, u"-c"_qs,
             shellQuoted(cli) + u" logs --timestamps -- "_qs + shellQuoted(name) + u" 2>&1 | less -R +G"_qs},
            false};
}

TerminalCommand run(const QString& cli, const DockerImage& image, const QStringList& command, bool terminal) {
    const QStringList tags = image.tags();
    const QString reference = tags.isEmpty() ? image.shortID() : tags.first();
    return {reference + u" \u2014 run"_qs,
            QStringList{cli, u"run"_qs, u"--rm"_qs, interactive(terminal), u"--"_qs, reference} + command, true};
}

} // namespace tovra::TerminalCommands
