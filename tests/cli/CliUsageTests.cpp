// Wrong usage, help and the generated pages of `tovra`, run as a process: no engine and no machine
// is needed for any of these, so none may be contacted (an engine or VMs folder touched would show
// as a different exit status or message).
#include "TovraProcess.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace tovra::test;

namespace {

// One command line with the text that each stream must contain. Across the table, status 2 stands
// for a command line that is wrong in itself, and 1 for a well-formed one that couldn't be carried
// out.
struct UsageCase {
    QStringList arguments;
    int status;
    const char* outContains; // "" when standard output must be empty
    const char* errContains; // "" when standard error must be empty
};

TEST(CliUsage, ExitStatusAndWhereEachTextGoes) {
    // Several rows name a socket that doesn't exist in order to show how far the command got.
    // Status 2 means that the arguments were refused before any connection, as with "--tail x".
    // Status 1 with "Can't connect" means that they were accepted and the engine was tried.
    // Without that option a wrong name could pass or fail depending on the machine's own engine.
    const UsageCase cases[] = {
        {{}, 2, "", "tovra: missing COMMAND"},
        {{"--help"}, 0, "Usage: tovra COMMAND", ""},
        {{"-h"}, 0, "vm ssh-config", ""},
        {{"--version"}, 0, "tovra 0.", ""},
        {{"frobnicate"}, 2, "", "tovra: unknown command frobnicate"},
        {{"--bogus"}, 2, "", "tovra: unknown option --bogus"},
        {{"ps", "--bogus"}, 2, "", "tovra: unknown option --bogus\nUsage: tovra ps [OPTIONS]"},
        {{"ps", "-x"}, 2, "", "unknown option -x"},
        {{"ps", "extra"}, 2, "", "unexpected argument extra"},
        {{"ps", "--filter"}, 2, "", "--filter needs a value (KEY=VALUE)"},
        {{"ps", "--filter", "novalue"}, 2, "", "--filter takes KEY=VALUE, not novalue"},
        {{"ps", "--json", "-q"}, 2, "", "--json and -q exclude each other"},
        {{"ps", "--engine", "http://example"}, 2, "", "--engine takes unix:///path or ssh://"},
        {{"ps", "--engine", "ssh://-oProxyCommand=x"}, 2, "", "--engine takes"},
        {{"start"}, 2, "", "tovra: missing NAME"},
        {{"logs", "a", "b"}, 2, "", "unexpected argument b"},
        {{"logs", "--tail", "x", "a", "--engine", "unix:///nonexistent.sock"}, 2, "", "--tail takes a number of lines"},
        {{"pull"}, 2, "", "missing REFERENCE"},
        {{"exec", "web"}, 2, "", "tovra: missing COMMAND"},
        {{"exec", "web", "--"}, 2, "", "tovra: missing COMMAND"},
        {{"run"}, 2, "", "tovra: missing IMAGE"},
        {{"run", "busybox", "echo"}, 2, "", "unexpected argument echo"},
        {{"rmi"}, 2, "", "tovra: missing IMAGE"},
        {{"shell", "--json", "web"}, 2, "", "unknown option --json"},
        {{"project"}, 2, "", "missing project COMMAND"},
        {{"project", "--help"}, 0, "restart", ""},
        {{"project", "explode"}, 2, "", "unknown command project explode"},
        {{"project", "stop"}, 2, "", "tovra: missing PROJECT"},
        {{"project", "ls", "x"}, 2, "", "unexpected argument x"},
        // Names that are not the engines' container names never reach the engine nor its CLI: with an
        // engine that is not there, reaching it would be exit status 1.
        {{"exec", "--engine", "unix:///nonexistent.sock", "web;touch /tmp/tovra-pwned", "--", "echo"}, 2, "", "tovra: not a container name: web;touch"},
        {{"shell", "--engine", "unix:///nonexistent.sock", "--privileged"}, 2, "", "tovra: unknown option --privileged"},
        {{"shell", "--engine", "unix:///nonexistent.sock", "-"}, 2, "", "tovra: not a container name: -"},
        {{"shell", "--engine", "unix:///nonexistent.sock", "a b"}, 2, "", "tovra: not a container name: a b"},
        {{"shell", "--engine", "unix:///nonexistent.sock", "_web"}, 2, "", "tovra: not a container name: _web"},
        {{"exec", "--engine", "unix:///nonexistent.sock", "web", "--", "echo"}, 1, "", "tovra: Can't connect to Docker at /nonexistent.sock"},
        {{"project", "rm", "p", "--engine", "unix:///nonexistent.sock"}, 1, "", "tovra: p: Can't connect to Docker at /nonexistent.sock"},
        {{"vm"}, 2, "", "missing vm COMMAND"},
        {{"vm", "--help"}, 0, "ssh-config", ""},
        {{"vm", "explode"}, 2, "", "unknown command vm explode"},
        {{"vm", "ssh"}, 2, "", "missing NAME"},
        {{"vm", "rm", "a", "b"}, 2, "", "unexpected argument b"},
        {{"vm", "create", "x"}, 2, "", "--image ID is required"},
        {{"vm", "create", "x", "--image", "debian-13", "--cpus", "0"}, 2, "", "--cpus takes a whole number from 1"},
        {{"vm", "create", "x", "--image", "debian-13", "--memory", "lots"}, 2, "", "--memory takes a whole number"},
        {{"vm", "create", "x", "--image", "nosuch"}, 1, "", "tovra: no image nosuch in the catalogue"},
        {{"vm", "start", "x", "--wait", "boot"}, 2, "", "tovra: --wait takes ssh"},
        {{"vm", "stop", "x"}, 1, "", "tovra: no machine named x"},
        {{"vm", "list", "--", "x"}, 2, "", "unexpected \"--\""},
        {{"--json", "vm", "list", "--engine", "unix:///x"}, 2, "", "unknown option --engine"},
        {{"vm", "resize", "x"}, 2, "", "tovra: missing GIB"},
        {{"vm", "forward", "x", "80", "81", "82"}, 2, "", "unexpected argument 82"},
        {{"vm", "start", "x", "--no-save=yes"}, 2, "", "--no-save takes no value"},
        {{"vm", "image-rm"}, 2, "", "tovra: missing ID (or --unused)"},
        {{"vm", "snapshot", "x", "--name"}, 2, "", "--name needs a value (LABEL)"},
        {{"vm", "snapshots", "x"}, 1, "", "tovra: no machine named x"},
        {{"vm", "unforward", "x", "8080"}, 1, "", "tovra: no machine named x"},
        {{"start", "x", "--engine", "unix:///nonexistent.sock"}, 1, "", "tovra: x: Can't connect to Docker at /nonexistent.sock"},
        {{"ps", "--engine=/nonexistent.sock"}, 1, "", "Can't connect to Docker at /nonexistent.sock"},
    };
    TovraProcess tovra;
    // The rows are independent: each is a new process, and a failing one doesn't stop the rest.
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const TovraRun run = tovra.run(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err.toStdString();
        // Looks at the first character, so an empty string selects the stricter check that nothing
        // at all was printed. Each row thus also shows that its text didn't go to the wrong
        // stream.
        if (*c.outContains)
            EXPECT_TRUE(run.out.contains(QString::fromUtf8(c.outContains))) << run.out.toStdString();
        else
            EXPECT_EQ(run.out, QString());
        if (*c.errContains)
            EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.errContains))) << run.err.toStdString();
        else
            EXPECT_EQ(run.err, QString());
    }
}

// `vm create` is carried out by a program of its own beside tovra (or in the installed libexec
// folder). A tovra copied away from it says so, and everything else still works.
TEST(CliUsage, CreateWithoutItsHelperSaysWhatIsMissing) {
    // An empty folder of its own, removed at the end of the test, so nothing but the copy can lie
    // beside the program.
    QTemporaryDir alone;
    const QString copy = alone.filePath(QStringLiteral("tovra"));
    // QFile::copy takes the file's permissions along, so the copy can be run as it is.
    ASSERT_TRUE(QFile::copy(TovraProcess::program(), copy));
    TovraProcess tovra;
    tovra.setProgram(copy);
    // The image has to be one the catalogue knows. An unknown one also exits with 1, as the table
    // above shows, but with another message, and the missing helper would not be reported.
    const TovraRun create = tovra.run({"vm", "create", "x", "--image", "debian-13"});
    EXPECT_EQ(create.status, 1);
    EXPECT_EQ(create.out, QString());
    EXPECT_EQ(create.err, QStringLiteral("tovra: tovra-vm-create is missing beside %1: this installation cannot create machines\n").arg(copy));
    // A command that doesn't need the helper still succeeds from the same copy, which shows that
    // the helper is looked for only when it is needed.
    EXPECT_EQ(tovra.run({"vm", "list", "-q"}).status, 0);
}

TEST(CliUsage, EveryCommandHasItsOwnHelp) {
    // The second entry is null for commands of one word. The list is kept by hand, so a new
    // command is tested here only once it is added.
    const char* commands[][2] = {{"ps", nullptr},       {"images", nullptr},     {"logs", nullptr},  {"start", nullptr},
                                 {"stop", nullptr},     {"restart", nullptr},    {"rm", nullptr},    {"pull", nullptr},
                                 {"prune", nullptr},    {"vm", "list"},          {"vm", "images"},   {"vm", "rm"},
                                 {"vm", "ssh-config"},  {"vm", "ssh"},           {"vm", "console"},  {"vm", "create"},
                                 {"vm", "start"},       {"vm", "stop"},          {"vm", "open"},     {"vm", "resize"},
                                 {"vm", "snapshot"},    {"vm", "snapshots"},     {"vm", "restore"},  {"vm", "snapshot-rm"},
                                 {"vm", "forward"},     {"vm", "forwards"},      {"vm", "unforward"}, {"vm", "image-rm"},
                                 {"shell", nullptr},    {"exec", nullptr},       {"run", nullptr},   {"rmi", nullptr},
                                 {"project", "ls"},     {"project", "start"},    {"project", "stop"}, {"project", "restart"},
                                 {"project", "rm"}};
    TovraProcess tovra;
    for (const auto& command : commands) {
        QStringList arguments{QString::fromUtf8(command[0])};
        if (command[1]) arguments << QString::fromUtf8(command[1]);
        SCOPED_TRACE(arguments.join(' ').toStdString());
        // Only --help is given, without the names that many of these commands require. Status 0
        // shows that help is answered before missing arguments are complained about.
        const TovraRun run = tovra.run(arguments + QStringList{"--help"});
        EXPECT_EQ(run.status, 0);
        // The words of the command are repeated in the usage line, so {"vm", "list"} must print
        // "Usage: tovra vm list [OPTIONS]". Help for the wrong command would fail here.
        EXPECT_TRUE(run.out.startsWith("Usage: tovra " + arguments.join(' ') + " [OPTIONS]")) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains("--help")) << run.out.toStdString();
        EXPECT_EQ(run.err, QString());
    }
    // Container commands name the engine option, machine commands do not take it.
    EXPECT_TRUE(tovra.run({"ps", "--help"}).out.contains("--engine URL"));
    EXPECT_FALSE(tovra.run({"vm", "list", "--help"}).out.contains("--engine"));
}

TEST(CliUsage, ManPageListsEveryCommandAndRendersWithoutWarnings) {
    TovraProcess tovra;
    // The page is generated by the program itself, so it is written to a file first for man to
    // read.
    const TovraRun page = tovra.run({"--help-man"});
    ASSERT_EQ(page.status, 0);
    EXPECT_TRUE(page.out.startsWith(".TH TOVRA 1"));
    QTemporaryDir dir;
    QFile file(dir.filePath("tovra.1"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(page.out.toUtf8());
    file.close();
    QProcess man;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fixed width keeps the line breaks the same on every machine. The phrases searched for
    // below must each stay on one line to be found.
    env.insert("MANWIDTH", "100");
    // ASCII hyphens: in a UTF-8 locale man draws "\-" as a minus sign.
    env.insert("LC_ALL", "C");
    man.setProcessEnvironment(env);
    // With -l man formats the given file and doesn't search the installed pages.
    man.start("man", {"-l", file.fileName()});
    ASSERT_TRUE(man.waitForFinished(30000));
    const QString text = QString::fromUtf8(man.readAllStandardOutput());
    // A complaint about the page's markup would arrive on standard error, so any text there fails
    // the test.
    EXPECT_EQ(QString::fromUtf8(man.readAllStandardError()), QString());
    // The entries are taken from the rendered text, not from the source, so they also show that
    // hyphens, brackets and dots survive the formatting.
    for (const char* command : {"tovra ps", "tovra logs NAME", "tovra vm ssh NAME [-- COMMAND...]", "tovra vm console NAME", "--filter KEY=VALUE",
                                "tovra vm forward NAME GUEST_PORT [LOCAL_PORT]", "tovra vm restore NAME SNAPSHOT", "--no-save",
                                "tovra exec NAME [--] COMMAND...", "tovra run IMAGE [-- COMMAND...]", "tovra project rm PROJECT...",
                                "DOCKER_HOST", "EXIT STATUS"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(command))) << command << "\n" << text.toStdString();
}

TEST(CliUsage, BashCompletionOffersCommandsSubcommandsAndOptions) {
    TovraProcess tovra;
    const TovraRun script = tovra.run({"--completion-bash"});
    ASSERT_EQ(script.status, 0);
    QTemporaryDir dir;
    QFile file(dir.filePath("tovra"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(script.out.toUtf8());
    file.close();
    // The last word is the one being completed, and the words before it decide what fits. The
    // offers are compared as one string, so their order counts as well as their number.
    const struct {
        QStringList words;
        const char* offered;
    } cases[] = {
        {{"tovra", "pr"}, "prune project"},
        {{"tovra", "r"}, "restart rm run rmi"},
        {{"tovra", "project", "s"}, "start stop"},
        {{"tovra", "project", "rm", "--"}, "--json --quiet --engine --help"},
        {{"tovra", "vm", "s"}, "start stop snapshot snapshots snapshot-rm ssh-config ssh"},
        {{"tovra", "vm", "start", "--n"}, "--no-save"},
        {{"tovra", "vm", "image-rm", "--"}, "--unused --force --json --quiet --help"},
        {{"tovra", "vm", "ss"}, "ssh-config ssh"},
        {{"tovra", "ps", "--p"}, "--project"},
        {{"tovra", "vm", "ssh", "--"}, "--help"},
        {{"tovra", "--json", "vm", "l"}, "list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        QProcess bash;
        // bash takes "_" as $0 and the script's path as $1, and after the shift only the case's
        // words are left. They fill the variables that bash sets for a completion, with the last
        // word as the current one. For "tovra vm ss" there are three words, so COMP_CWORD is 2 and
        // points at "ss", and the line printed is "ssh-config ssh".
        const QStringList arguments = QStringList{"-c",
                                                  "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _tovra; "
                                                  "echo \"${COMPREPLY[*]}\"",
                                                  "_", file.fileName()} +
                                      c.words;
        bash.start("bash", arguments);
        ASSERT_TRUE(bash.waitForFinished(10000));
        // Only the newline from echo is trimmed off. An option that doesn't belong, such as
        // --engine for a vm command, would appear in this line and fail the comparison.
        EXPECT_EQ(QString::fromUtf8(bash.readAllStandardOutput()).trimmed(), QString::fromUtf8(c.offered));
    }
}

} // namespace
