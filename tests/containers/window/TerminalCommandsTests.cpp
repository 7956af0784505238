// The command lines of the terminal actions, as the launcher receives them.
#include "containers/window/TerminalCommands.h"
#include "support/RowFixtures.h"

#include <gtest/gtest.h>

using namespace tovra;

// Each command is a title, an argument list and a hold flag. Shell, logs and run keep the name or
// image as a separate argument and need no quoting. History needs a pipe, so it builds one string
// for sh -c and must quote both the program path and the name.
TEST(TerminalCommands, CommandLines) {
    const engine::DockerContainer web = test::container("web");
    engine::DockerContainer quoted = test::container("x");
    // Engines refuse such names, but a record is outside input: a quote must not end the quoting.
    quoted.names = {"/it's; rm -rf ~"};
    // Run prefers the first tag; without tags it uses the 12 digits after "sha256:".
    const engine::DockerImage tagged = test::image("sha256:0123456789abcdef0123", {"redis:7", "redis:latest"});
    const engine::DockerImage untagged = test::image("sha256:0123456789abcdef0123", {});
    const QString cli = "/usr/bin/docker";

    const struct {
        const char* what;
        TerminalCommand command, expected;
    } cases[] = {
        {"shell",
         TerminalCommands::shell(cli, web),
         {"web — shell",
          {cli, "exec", "-it", "web", "sh", "-c", "command -v bash >/dev/null && exec bash || exec sh"},
          false}},
        {"logs", TerminalCommands::logs(cli, web), {"web — logs", {cli, "logs", "-f", "--tail", "500", "web"}, true}},
        {"history",
         TerminalCommands::history(cli, web),
         {"web — log history", {"sh", "-c", "'/usr/bin/docker' logs --timestamps 'web' 2>&1 | less -R +G"}, false}},
        {"history of a name with a quote",
         TerminalCommands::history("/opt/it's/docker", quoted),
         {"it's; rm -rf ~ — log history",
          {"sh", "-c", "'/opt/it'\\''s/docker' logs --timestamps 'it'\\''s; rm -rf ~' 2>&1 | less -R +G"},
          false}},
        {"run by first tag", TerminalCommands::run(cli, tagged), {"redis:7 — run", {cli, "run", "--rm", "-it", "redis:7"}, true}},
        {"run untagged by short id",
         TerminalCommands::run(cli, untagged),
         {"0123456789ab — run", {cli, "run", "--rm", "-it", "0123456789ab"}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared field by field, so a failure names the part that differs.
        EXPECT_EQ(c.command.title, c.expected.title);
        EXPECT_EQ(c.command.arguments, c.expected.arguments);
        EXPECT_EQ(c.command.hold, c.expected.hold);
    }
}
