#pragma once

#include "containers/engine/DockerContainer.h"
#include "containers/engine/DockerImage.h"

#include <QString>
#include <QStringList>

namespace tovra {

// One terminal window to open: its title, the command line (program first), whether the window
// stays open after the command ends, and the DOCKER_HOST its CLI uses (set by the actions).
struct TerminalCommand {
    QString title;
    QStringList arguments;
    bool hold = false;
    QString dockerHost = {};

    bool operator==(const TerminalCommand&) const = default;
};

// The command lines of the rows' terminal actions, as plain values; opening the window is the
// launcher's business, or `tovra`'s, which becomes the command. `cli` is the engine's command-line
// program. `terminal`: the command's input is a terminal (a kitty window always is); without one the
// CLI is not asked for a pseudo-terminal, which it refuses to make from a pipe.
namespace TerminalCommands {

// A shell in the container: bash when it has one, else sh.
TerminalCommand shell(const QString& cli, const engine::DockerContainer& container, bool terminal = true);
// `command` (program first) in the container, its input passed through.
TerminalCommand exec(const QString& cli, const engine::DockerContainer& container, const QStringList& command,
                     bool terminal = true);
// The last 500 lines, then the live log; the window stays when the log ends.
TerminalCommand logs(const QString& cli, const engine::DockerContainer& container);
// The whole log with timestamps in a pager, from its end; also for stopped containers.
TerminalCommand history(const QString& cli, const engine::DockerContainer& container);
// The image in a throw-away container: by its first tag, else by its short id; `command` instead of
// the image's own when given.
TerminalCommand run(const QString& cli, const engine::DockerImage& image, const QStringList& command = {},
                    bool terminal = true);

// Text between single quotes for sh, a quote inside it included.
QString shellQuoted(const QString& text);

} // namespace TerminalCommands

} // namespace tovra
