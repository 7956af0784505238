/*
 * Checks the window's texts, its key handling, the ssh command lines and the start options by
 * calling their functions directly, with no window opened. The cases are mostly rows of a local
 * table: a loop passes each row's inputs to the function and compares the result with the row's
 * expectation. Two of the SSH tests also run a process, because only ssh can show how it reads the
 * arguments, and only a shell can show how the wrapped command ends and how long it takes.
 */
#include "TempDir.h"
#include "machines/app/MachinesKeyboard.h"
#include "machines/app/MachinesOptions.h"
#include "machines/app/MachinesTexts.h"
#include "machines/app/SSHCommand.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace tovra::machines;

TEST(MachinesTexts, SummaryCountsMachinesAndBusyOnes) {
    // The rows cover both forms of the noun: 1 gives "1 machine", while 0, 2 and 3 give
    // "machines". The kvm flag reaches the summary only as the text backendName makes of it.
    const struct {
        qsizetype machines, busy;
        bool kvm;
        const char* text;
    } cases[] = {
        {0, 0, false, "0 machines · 0 running · QEMU (emulated)"},
        {1, 0, true, "1 machine · 0 running · QEMU + KVM"},
        {3, 1, true, "3 machines · 1 running · QEMU + KVM"},
        {2, 2, false, "2 machines · 2 running · QEMU (emulated)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MachinesTexts::summary(c.machines, c.busy, MachinesTexts::backendName(c.kvm)),
                  QString::fromUtf8(c.text));
}

TEST(MachinesTexts, EmptyStatePromisesWhatThisComputerDoes) {
    const QString start =
        QStringLiteral("No virtual machines yet. Click New VM to make a Linux server (Debian, "
                       "Ubuntu, Fedora, Rocky, Alma or Alpine): it boots in ");
    // The two flags act independently, so all four combinations are listed: kvm chooses between
    // "seconds" and "a minute", user between an own IP address and being reachable over SSH. The
    // shared opening stops just before the time, so each row begins with it. The name goes in as
    // "Ada" and has to come out as "ada".
    const struct {
        bool kvm, user;
        const char* rest;
    } cases[] = {
        {true, false,
         "seconds, logs you in as ada with your SSH keys, and gets its own IP address on this computer."},
        {false, false,
         "a minute, logs you in as ada with your SSH keys, and gets its own IP address on this computer."},
        {false, true,
         "a minute, logs you in as ada with your SSH keys, and is reachable over SSH on this computer."},
        {true, true,
         "seconds, logs you in as ada with your SSH keys, and is reachable over SSH on this computer."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MachinesTexts::emptyState(QStringLiteral("Ada"), {c.kvm, c.user}),
                  start + QString::fromUtf8(c.rest));
}

TEST(MachinesTexts, NoticesAlertsAndProgress) {
    EXPECT_EQ(MachinesTexts::deleteTitle(u"dev"_qs), u"Delete dev?"_qs);
    EXPECT_EQ(MachinesTexts::deleteBusyInformative(), u"Stop it first."_qs);
    EXPECT_EQ(MachinesTexts::deleteInformative(20), u"Its disk (20 GiB) and settings go to the Trash."_qs);
    EXPECT_EQ(MachinesTexts::noAddressYet(u"dev"_qs),
              u"dev has no IP address yet — give it a few seconds to boot."_qs);
    EXPECT_EQ(MachinesTexts::startFirst(u"dev"_qs), u"Start dev first."_qs);
    // One machine and two are both checked because the noun changes with the count: "1 running
    // VM", "2 running VMs".
    EXPECT_EQ(MachinesTexts::quitInformative(1), u"1 running VM will be shut down."_qs);
    EXPECT_EQ(MachinesTexts::quitInformative(2), u"2 running VMs will be shut down."_qs);

    // A missing fraction and a fraction of zero are different cases: nullopt leaves the text
    // without a percentage, 0.0 adds "0%". A fraction is shown as a whole percentage, so 0.423
    // becomes "42%".
    const struct {
        std::optional<double> fraction;
        const char* text;
    } progress[] = {
        {std::nullopt, "Downloading Debian 13 (trixie)…"},
        {0.423, "Downloading Debian 13 (trixie)… 42%"},
        {0.0, "Downloading Debian 13 (trixie)… 0%"},
        {1.0, "Downloading Debian 13 (trixie)… 100%"},
    };
    for (const auto& c : progress)
        EXPECT_EQ(MachinesTexts::creationStatus(u"Downloading Debian 13 (trixie)…"_qs, c.fraction),
                  QString::fromUtf8(c.text));
}

TEST(MachinesKeyboard, KeysMoveTheSelectionOpenAndStartStop) {
    using O = MachinesKeyboard::Outcome;
    // Builds the outcome of a key the list consumes. Without arguments it is a key that is taken
    // but has no effect, which differs from a plain O(), where handled is not set.
    const auto handled = [](std::optional<int> select = std::nullopt, bool console = false,
                            bool startStop = false) {
        O o;
        o.handled = true;
        o.select = select;
        o.console = console;
        o.startStop = startStop;
        return o;
    };
    const auto none = std::optional<int>();
    // With nothing selected, Down goes to the first row and Up to the last, so among 3 machines Up
    // gives index 2. Return and Space with nothing selected are still consumed. The keypad
    // modifier that comes with Enter must not count as a shortcut's modifier, while Control, Shift
    // and Alt leave the key unhandled.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool form;
        int count;
        std::optional<int> selected;
        O outcome;
    } cases[] = {
        {Qt::Key_Down, {}, false, 3, none, handled(0)},
        {Qt::Key_Down, {}, false, 3, 1, handled(2)},
        {Qt::Key_Down, {}, false, 3, 2, handled(2)}, // the last stays
        {Qt::Key_Up, {}, false, 3, none, handled(2)},
        {Qt::Key_Up, {}, false, 3, 0, handled(0)}, // the first stays
        {Qt::Key_Up, {}, false, 3, 2, handled(1)},
        {Qt::Key_Return, {}, false, 3, none, handled()}, // consumed, does nothing
        {Qt::Key_Return, {}, false, 3, 1, handled(std::nullopt, true)},
        {Qt::Key_Enter, Qt::KeypadModifier, false, 3, 1, handled(std::nullopt, true)},
        {Qt::Key_Space, {}, false, 3, 0, handled(std::nullopt, false, true)},
        {Qt::Key_Space, {}, false, 3, none, handled()},
        {Qt::Key_Down, Qt::ControlModifier, false, 3, 1, O()}, // a shortcut's, not the list's
        {Qt::Key_Return, Qt::ShiftModifier, false, 3, 1, O()},
        {Qt::Key_Down, Qt::AltModifier, false, 3, 1, O()},
        {Qt::Key_Down, {}, false, 0, none, O()}, // no machines
        {Qt::Key_Down, {}, true, 3, 1, O()},     // the form is open
        {Qt::Key_A, {}, false, 3, 1, O()},
        {Qt::Key_Down, {}, false, 3, 7, handled(0)}, // a stale index counts as none
    };
    for (const auto& c : cases)
        EXPECT_EQ(MachinesKeyboard::decide(c.key, c.modifiers, c.form, c.count, c.selected), c.outcome)
            << c.key << " " << int(c.modifiers) << " " << c.count;
}

TEST(SSHCommand, ForwardedPortGoesToLoopbackUnderTheMachinesAlias) {
    VMConfig config;
    config.id = u"dev-box"_qs;
    config.user = u"ada"_qs;
    const QString hosts = u"/home/ada/.config/tovra/vms/known_hosts"_qs;
    // The quotes around the path are part of the argument itself, not C++ or shell quoting: ssh
    // parses the value of -o like a line of its configuration file, where an unquoted space would
    // end the path.
    const QStringList common{u"ssh"_qs, u"-o"_qs, u"StrictHostKeyChecking=accept-new"_qs, u"-o"_qs,
                             u"UserKnownHostsFile=\"/home/ada/.config/tovra/vms/known_hosts\""_qs};
    // The port decides the form: 40022 adds "-p 40022" and the address loses its ":40022", while 0
    // adds no -p and the address is used as it is.
    const struct {
        const char* address;
        quint16 port;
        QStringList tail;
    } cases[] = {
        {"127.0.0.1:40022",
         40022,
         {u"-p"_qs, u"40022"_qs, u"-o"_qs, u"HostKeyAlias=tovra-dev-box"_qs, u"-l"_qs, u"ada"_qs, u"127.0.0.1"_qs}},
        // Bridge mode: the same alias, so another guest at the machine's address is refused.
        {"192.168.122.40", 0, {u"-o"_qs, u"HostKeyAlias=tovra-dev-box"_qs, u"-l"_qs, u"ada"_qs, u"192.168.122.40"_qs}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SSHCommand::interactive(config, QString::fromLatin1(c.address), c.port, hosts),
                  common + c.tail);
    // With the keys the guest printed pinned, ssh insists on them.
    QStringList strict = common + cases[0].tail;
    // Index 2 is the host key option, after "ssh" and the first "-o". If the order of the common
    // arguments changes, this index has to follow.
    strict[2] = u"StrictHostKeyChecking=yes"_qs;
    EXPECT_EQ(SSHCommand::interactive(config, u"127.0.0.1:40022"_qs, 40022, hosts, true), strict);
    EXPECT_EQ(SSHCommand::byName(config), u"ssh tovra-dev-box"_qs);
}

// What ssh itself makes of the command line (-G prints the settings it would use and connects to
// nothing): the known-hosts path keeps its quotes and "%" (unquoted, ssh expands "%" and refuses the
// line), and the user arrives as the login name.
TEST(SSHCommand, SshReadsThePathAsOneFileAndTheUserAsALoginName) {
    const QString ssh = QStandardPaths::findExecutable(u"ssh"_qs);
    if (ssh.isEmpty()) GTEST_SKIP() << "ssh is not installed";
    VMConfig config;
    config.id = u"dev-box"_qs;
    // The keys are named whatever HOME says (ssh reads its defaults from the account's home): each
    // path arrives as itself, and only those keys are offered.
    const struct {
        const char* hosts;
        const char* user;
        QStringList identities;
    } cases[] = {
        {"/home/Ada Lovelace/.config/tovra/vms/known_hosts", "ada",
         {u"Ada Lovelace/.config/tovra/ssh/id_ed25519"_qs, u"Ada Lovelace/.ssh/id_rsa"_qs}},
        {"/tmp/odd \"quoted\" 100%/known_hosts", "ada", {u"odd \"quoted\" 100%/ssh/id_ed25519"_qs}},
        {"/tmp/plain/known_hosts", "a.b-c", {}},
    };
    tovra::test::TempDir keys;
    // Each case is taken by value because the loop replaces its relative identity names with the
    // paths of the files it writes.
    for (auto c : cases) {
        config.user = QString::fromUtf8(c.user);
        // "-i" names only a file that is there.
        for (QString& identity : c.identities)
            identity = keys.write(identity, "key");
        QStringList line = SSHCommand::interactive(config, u"127.0.0.1:40022"_qs, 40022, QString::fromUtf8(c.hosts),
                                                   false, c.identities);
        // The leading "ssh" is dropped because the process starts the executable found above.
        // Pointing -F at /dev/null keeps the configuration of the account running the test out of
        // the printed settings.
        line.removeFirst();
        QProcess process;
        process.start(ssh, QStringList{u"-G"_qs, u"-F"_qs, u"/dev/null"_qs} + line);
        ASSERT_TRUE(process.waitForFinished(10000));
        const QString settings = QString::fromUtf8(process.readAllStandardOutput());
        SCOPED_TRACE(settings.toStdString() + process.readAllStandardError().toStdString());
        EXPECT_EQ(process.exitCode(), 0);
        const QStringList lines = settings.split(u'\n');
        // Finds the first line for a key and returns what follows it, or an empty string when
        // there is none. The space after the key matters: without it, "user" would also match
        // "userknownhostsfile".
        const auto value = [&](const QString& key) {
            for (const QString& l : lines)
                if (l.startsWith(key + u' ')) return l.mid(key.size() + 1);
            return QString();
        };
        // ssh prints one identityfile line for each key, so they are collected in order instead of
        // read with value(). The 13 is the length of "identityfile " with its space.
        QStringList identities;
        for (const QString& l : lines)
            if (l.startsWith(u"identityfile "_qs)) identities << l.mid(13);
        // ssh shows a path as written, "%" doubled by the option, and expands it when it reads the key.
        QStringList written = c.identities;
        for (QString& identity : written)
            identity.replace(QStringLiteral("%"), QStringLiteral("%%"));
        // With no keys named, ssh lists its own default files, so there is nothing of ours to
        // compare.
        if (!c.identities.isEmpty()) {
            EXPECT_EQ(identities, written);
        }
        EXPECT_EQ(value(u"identitiesonly"_qs), c.identities.isEmpty() ? u"no"_qs : u"yes"_qs);
        const QString hosts = value(u"userknownhostsfile"_qs);
        // Both spellings are accepted, with and without the surrounding quotes, since the test is
        // about the path staying one piece.
        EXPECT_TRUE(hosts == QString::fromUtf8(c.hosts) || hosts == u'"' + QString::fromUtf8(c.hosts) + u'"')
            << hosts.toStdString();
        EXPECT_EQ(value(u"user"_qs), QString::fromUtf8(c.user).toLower());
        EXPECT_EQ(value(u"hostname"_qs), u"127.0.0.1"_qs);
        EXPECT_TRUE(value(u"proxycommand"_qs).isEmpty());
    }
}

// The terminal's command keeps ssh's own failure on screen and passes every other ending on at once,
// with ssh's status either way.
TEST(SSHCommand, AFailedSshKeepsItsMessageOnScreen) {
    // A shell script stands in for ssh here. Status 255 is the one ssh uses for its own errors, so
    // only that row is expected to pause.
    const struct {
        const char* script;
        int status;
        bool pauses;
    } cases[] = {
        {"echo 'ssh: connect to host 127.0.0.1 port 1: Connection refused' >&2; exit 255", 255, true},
        {"exit 0", 0, false},
        {"exit 1", 1, false}, // the remote command's own status
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The last argument becomes the script's $0, which no script reads. Its single quote is
        // there to check that the wrapper passes such an argument on without breaking the command.
        const QStringList line =
            SSHCommand::keptReadableOnFailure({u"/bin/sh"_qs, u"-c"_qs, QString::fromLatin1(c.script), u"it's"_qs});
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        process.start(line.first(), line.mid(1));
        // The limit has to stay above failurePauseSeconds, or the pausing row would fail here.
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitCode(), c.status);
        // Comparing with pauses checks both directions: a failure must last at least the pause,
        // other endings must be quicker. The 100 ms allow for timer inaccuracy, so a pause of 5
        // seconds would count from 4900 ms.
        EXPECT_EQ(clock.elapsed() >= SSHCommand::failurePauseSeconds * 1000 - 100, c.pauses) << clock.elapsed();
    }
}

// Which command lines end at the usage: ours and Qt's options go on, anything else with two dashes
// is a usage error.
TEST(MachinesOptions, HelpAndUnknownOptionsEndTheStart) {
    const struct {
        QStringList arguments;
        std::optional<int> status; // none: the program starts
    } cases[] = {
        {{}, std::nullopt},
        {{u"--background"_qs}, std::nullopt},
        {{u"--render-icon"_qs, u"--out.png"_qs}, std::nullopt}, // the path is the option's, whatever it is
        {{u"-platform"_qs, u"offscreen"_qs}, std::nullopt},
        {{u"--platform"_qs, u"offscreen"_qs}, std::nullopt},
        {{u"--style=fusion"_qs}, std::nullopt},
        {{u"--console"_qs, u"/run/x.sock"_qs, u"--help"_qs}, std::nullopt}, // the console client's own line
        {{u"--help"_qs}, 0},
        {{u"-h"_qs}, 0},
        {{u"--background"_qs, u"--verbose"_qs}, 2},
        {{u"--help=yes"_qs}, 2},
    };
    for (const auto& c : cases) {
        const std::optional<MachinesOptions::Exit> exit = MachinesOptions::check(c.arguments);
        const std::string what = c.arguments.join(u' ').toStdString();
        // This has to be an ASSERT: the lines below dereference c.status whenever there is an
        // exit, so the two must agree first.
        ASSERT_EQ(exit.has_value(), c.status.has_value()) << what;
        if (!exit) continue;
        EXPECT_EQ(exit->status, *c.status) << what;
        // Requested help (status 0) goes to standard output, a usage error (status 2) to standard
        // error.
        EXPECT_EQ(exit->toStandardError, *c.status != 0) << what;
        // Only the end is compared, which leaves room for a message in front of the usage.
        EXPECT_TRUE(exit->text.endsWith(MachinesOptions::usage())) << what;
    }
}
