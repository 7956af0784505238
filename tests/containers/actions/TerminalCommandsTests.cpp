// The command lines of the terminal actions, as the launcher receives them.
#include "containers/actions/TerminalCommands.h"
#include "containers/window/support/RowFixtures.h"

#include <gtest/gtest.h>

using namespace tovra;

namespace {

// Only the id and the names differ from the fixture's container. The names go in exactly as given,
// so a case chooses whether the leading slash an engine reports is there.
engine::DockerContainer named(const QString& id, const QStringList& names) {
    engine::DockerContainer c = test::container("x");
    c.id = id;
    c.names = names;
    return c;
}

const QString cli = "/usr/bin/docker";
// exec replaces the sh that runs this line, so leaving the shell ends the whole command instead of
// falling back into an outer sh. Where bash is not found, the part after || takes over.
const QString shellLine = "command -v bash >/dev/null && exec bash || exec sh";

QStringList shellOf(const QString& name) {
    return {cli, "exec", "-it", "--", name, "sh", "-c", shellLine};
}
// Following starts from the last 500 lines, so a long log does not flood the terminal first. The
// name is an argument of its own here and needs no quoting.
QStringList logsOf(const QString& name) {
    return {cli, "logs", "-f", "--tail", "500", "--", name};
}
// The pipe into less needs a shell, so the name arrives already quoted for sh. Without 2>&1 the
// lines a container wrote to its standard error would bypass the pager; +G opens it at the newest
// lines.
QStringList historyOf(const QString& quotedName) {
    return {"sh", "-c", "'/usr/bin/docker' logs --timestamps -- " + quotedName + " 2>&1 | less -R +G"};
}

} // namespace

// Each expectation is the title, the arguments and the hold flag. In the CLI path with a quote,
// '/opt/it' ends the quoting, \' adds a bare quote and 's/docker' starts quoting again, so sh
// reads back /opt/it's/docker as one word.
TEST(TerminalCommands, CommandLines) {
    const engine::DockerContainer web = test::container("web");
    const engine::DockerImage tagged =
        test::image("sha256:0123456789abcdef0123", {"redis:7", "redis:latest"});
    // With no tag to show, the image goes by its short id: the sha256: prefix is dropped and
    // twelve digits are kept, giving 0123456789ab in both the title and the arguments.
    const engine::DockerImage untagged = test::image("sha256:0123456789abcdef0123", {});

    const struct {
        const char* what;
        TerminalCommand command, expected;
    } cases[] = {
        {"shell", TerminalCommands::shell(cli, web), {"web — shell", shellOf("web"), false}},
        {"logs", TerminalCommands::logs(cli, web), {"web — logs", logsOf("web"), true}},
        {"history", TerminalCommands::history(cli, web), {"web — log history", historyOf("'web'"), false}},
        {"history through a CLI path with a quote",
         TerminalCommands::history("/opt/it's/docker", web),
         {"web — log history",
          {"sh", "-c", "'/opt/it'\\''s/docker' logs --timestamps -- 'web' 2>&1 | less -R +G"},
          false}},
        {"run by first tag",
         TerminalCommands::run(cli, tagged),
         {"redis:7 — run", {cli, "run", "--rm", "-it", "--", "redis:7"}, true}},
        {"exec, its command after the name",
         TerminalCommands::exec(cli, web, {"ls", "-la"}),
         {"web — ls", {cli, "exec", "-it", "--", "web", "ls", "-la"}, false}},
        {"shell without a terminal: no pseudo-terminal asked for",
         TerminalCommands::shell(cli, web, false),
         {"web — shell", {cli, "exec", "-i", "--", "web", "sh", "-c", shellLine}, false}},
        {"run with a command, without a terminal",
         TerminalCommands::run(cli, tagged, {"echo", "--rm"}, false),
         {"redis:7 — run", {cli, "run", "--rm", "-i", "--", "redis:7", "echo", "--rm"}, true}},
        {"run untagged by short id",
         TerminalCommands::run(cli, untagged),
         {"0123456789ab — run", {cli, "run", "--rm", "-it", "--", "0123456789ab"}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.command.title, c.expected.title);
        EXPECT_EQ(c.command.arguments, c.expected.arguments);
        EXPECT_EQ(c.command.hold, c.expected.hold);
    }
}

// A remote engine names its containers and images as it likes. A name outside the engines' own rule
// is replaced by the id, and whatever reaches the CLI stands after "--", so it can never be read as
// one of the CLI's options (an --env-file would upload that file's variables to the engine).
TEST(TerminalCommands, HostileNamesAndIdsNeverBecomeOptions) {
    // A rejected name gives way to the first twelve characters of the id, and the id itself is not
    // checked: --env-file=/e is merely cut to --env-file=/ and still looks like an option. Only
    // its place after the double dash makes it a plain argument. The accepted name A.b_c-9 just
    // loses its slash.
    const struct {
        const char* what;
        engine::DockerContainer container;
        QString used;   // what the CLI is given
        QString quoted; // the same for sh
    } cases[] = {
        {"an option as the name", named("0123456789abcdef", {"/--env-file=/home/u/app/.env"}), "0123456789ab",
         "'0123456789ab'"},
        {"a short option as the name", named("0123456789abcdef", {"-it"}), "0123456789ab", "'0123456789ab'"},
        {"shell words in the name", named("0123456789abcdef", {"/it's; rm -rf ~"}), "0123456789ab",
         "'0123456789ab'"},
        {"a line break in the name", named("0123456789abcdef", {"/web\nrm"}), "0123456789ab",
         "'0123456789ab'"},
        {"a name that is only slashes", named("0123456789abcdef", {"/"}), "0123456789ab", "'0123456789ab'"},
        {"an option as the id, no name", named("--privileged", {}), "--privileged", "'--privileged'"},
        {"an option as the id and the name", named("--env-file=/e", {"/-x"}), "--env-file=/",
         "'--env-file=/'"},
        {"a quote in the id", named("a'b", {}), "a'b", "'a'\\''b'"},
        {"the rule's own characters", named("0123456789abcdef", {"/A.b_c-9"}), "A.b_c-9", "'A.b_c-9'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TerminalCommands::shell(cli, c.container).arguments, shellOf(c.used));
        EXPECT_EQ(TerminalCommands::logs(cli, c.container).arguments, logsOf(c.used));
        EXPECT_EQ(TerminalCommands::history(cli, c.container).arguments, historyOf(c.quoted));
        EXPECT_EQ(TerminalCommands::exec(cli, c.container, {"id"}).arguments,
                  (QStringList{cli, "exec", "-it", "--", c.used, "id"}));
    }

    // Tags are passed on unchanged, even when they look like options, unlike container names. An
    // untagged image gets its id cut to twelve characters, as above.
    const struct {
        const char* what;
        engine::DockerImage image;
        QString used;
    } images[] = {
        {"an option as the tag", test::image("sha256:0123456789abcdef", {"--privileged"}), "--privileged"},
        {"a volume as the tag", test::image("sha256:0123456789abcdef", {"-v/:/host"}), "-v/:/host"},
        {"an option as the id", test::image("--env-file=/home/u/.env", {}), "--env-file=/"},
    };
    for (const auto& c : images) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TerminalCommands::run(cli, c.image).arguments,
                  (QStringList{cli, "run", "--rm", "-it", "--", c.used}));
    }
}
