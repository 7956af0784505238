// `tovra vm` over a scratch VMs folder, run as a process. A running owner is stood in for by this
// test holding the folder's lock and leaving a QEMU monitor socket file where the runtime keeps it.
#include "TovraProcess.h"
#include "machines/library/access/SSHConfig.h"
#include "machines/library/disks/SnapshotStore.h"
#include "machines/library/images/CloudImage.h"
#include "machines/library/records/ControlChannel.h"
#include "machines/library/records/RunFiles.h"
#include "machines/library/records/VMConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovra::machines;
using namespace tovra::test;

namespace {

// A command line refused: its exit status, nothing on standard output, and standard error beginning
// with `err`.
struct Refusal {
    // Handed to `run` as separate arguments, so a name with a space such as "Alpha Box" stays one
    // argument; the joined form is for the failure trace only.
    QStringList arguments;
    int status;
    // A prefix in UTF-8, not the whole message. "tovra: no machine named ghost in " stops just
    // before the part that differs from run to run.
    const char* err;
};

// Runs the command lines one after the other in the same scratch folder. The checks are EXPECTs,
// so one wrong refusal does not hide the next. A refused command should change nothing, which is
// why several callers compare the record again afterwards.
void expectRefused(TovraProcess& tovra, std::initializer_list<Refusal> refusals) {
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const TovraRun run = tovra.run(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, QString());
        EXPECT_TRUE(run.err.startsWith(QString::fromUtf8(c.err))) << run.err.toStdString();
    }
}

// GoogleTest builds a new fixture for each test, so a machine, a lock or an environment change
// made in one case does not reach the next. Each case starts with two stopped machines, alpha
// (shown as "Alpha Box") and beta; helpers take the folder's id, while the commands are given the
// id or the name.
class CliMachines : public ::testing::Test {
protected:
    // The order counts: `m_vms` has to be set before `addMachine` can write below it, and the
    // child's TOVRA_VMS_DIR before any command runs.
    void SetUp() override {
        m_vms = m_tovra.home() + "/vms";
        QDir().mkpath(m_vms);
        m_tovra.env().insert("TOVRA_VMS_DIR", m_vms);
        // The run folder as the child computes it: its XDG_RUNTIME_DIR is the scratch one.
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        // Changes this process's own environment, because `RunFiles::qmpSocket` and
        // `ControlChannel::socketPath` are called here and must give the paths the child looks at.
        qputenv("XDG_RUNTIME_DIR", m_tovra.env().value("XDG_RUNTIME_DIR").toUtf8());
        addMachine("alpha", "Alpha Box", "debian-12");
        addMachine("beta", "beta", "ubuntu-24.04");
    }
    // Lets go of the lock even when a failed ASSERT left the test early, then puts back the
    // variable that `SetUp` replaced for the whole test process.
    void TearDown() override {
        releaseLock();
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    }

    // Machines are listed oldest first: each one added is a minute newer than the last.
    void addMachine(const QString& id, const QString& name, const QString& image) {
        // The count is used and then raised: alpha is created at 09:15:00, beta at 09:16:00, and a
        // third machine such as gamma at 09:17:00. The listing order the tests expect rests on
        // these times.
        VMConfig config{id, name, 2, 2048, 20, "52:54:00:12:34:56", image, "dev",
                        QDateTime::fromString("2026-01-31T09:15:00Z", Qt::ISODate).addSecs(60 * m_added++), {}};
        write(id + "/config.json", config.toJSON());
    }
    // A sparse disk of `gigabytes` GiB that starts with `head`.
    void addDisk(const QString& id, int gigabytes, const QByteArray& head) {
        // The head is written first because `write` cuts the file to what it is given; the resize
        // then extends it with a hole that reads as zeros and takes hardly any disk space.
        write(id + "/disk.img", head);
        // Widened to 64 bits before the shift: 30 GiB is 30 << 30 = 32212254720 bytes, and even 2
        // << 30 no longer fits a 32-bit int.
        ASSERT_TRUE(QFile::resize(m_vms + "/" + id + "/disk.img", qint64(gigabytes) << 30));
    }
    // Reads at most `size` bytes. A disk that is missing or can't be opened gives an empty array,
    // so a comparison with a non-empty head fails instead of crashing.
    QByteArray diskHead(const QString& id, int size) const {
        QFile file(m_vms + "/" + id + "/disk.img");
        return file.open(QIODevice::ReadOnly) ? file.read(size) : QByteArray();
    }
    // Reads the file again at each call, so it shows what the last command left there. A missing
    // or unreadable record comes back as a default VMConfig.
    VMConfig record(const QString& id) const {
        QFile file(m_vms + "/" + id + "/config.json");
        if (!file.open(QIODevice::ReadOnly)) return {};
        return VMConfig::fromJSON(file.readAll()).value_or(VMConfig{});
    }
    // Makes the parent folders and replaces the whole file. Writing "after!" over a 1 GiB disk
    // therefore leaves six bytes, which the restore test makes use of. The file is closed, and so
    // flushed, when the helper returns, before any child process reads it.
    void write(const QString& relative, const QByteArray& bytes) {
        const QString path = m_vms + "/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // The owner runs (the lock held) and alpha's monitor socket is there.
    void runAlpha() {
        // A flock belongs to the open file, not to the process, so a child that inherited the
        // descriptor would keep the lock alive after `releaseLock`. O_CLOEXEC prevents that for
        // the programs started from here.
        m_lock = ::open(QFile::encodeName(m_vms + "/.lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_lock, 0);
        // LOCK_NB makes a lock already held elsewhere fail the test at once instead of hanging it.
        ASSERT_EQ(::flock(m_lock, LOCK_EX | LOCK_NB), 0);
        const QString qmp = RunFiles::qmpSocket("alpha", m_vms);
        QDir().mkpath(QFileInfo(qmp).absolutePath());
        // The temporary QFile closes at the end of the statement and leaves an empty plain file.
        // Nothing listens on it: its presence is what tells a running alpha from a stopped beta
        // under the same lock.
        QFile(qmp).open(QIODevice::WriteOnly);
    }
    // Closing the one descriptor drops the lock. The reset to -1 makes a second call harmless, as
    // when a test releases the lock and `TearDown` does so again. The monitor file stays where it
    // is.
    void releaseLock() {
        if (m_lock >= 0) ::close(m_lock);
        m_lock = -1;
    }

    // Its environment is kept between runs: what a test inserts through `env()` holds for the
    // commands it runs after that.
    TovraProcess m_tovra;
    QString m_vms;
    QByteArray m_oldRuntime;
    // -1 while this test does not hold the folder.
    int m_lock = -1;
    // Machines added so far, which is also the number of minutes the next one is created after
    // 09:15.
    int m_added = 0;
};

TEST_F(CliMachines, ListAsTableNamesAndJson) {
    const TovraRun table = m_tovra.run({"vm", "list"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.err, QString());
    // Compared whole, so the spacing counts too. A column is as wide as its widest cell plus two
    // spaces: "Debian 12 (bookworm)" has 20 characters, so CPUS starts 22 after IMAGE. Rows with
    // an empty SSH cell end right after the disk size, without trailing blanks.
    EXPECT_EQ(table.out, "NAME       STATE    IMAGE                 CPUS  MEMORY  DISK    SSH\n"
                         "Alpha Box  stopped  Debian 12 (bookworm)  2     2 GiB   20 GiB\n"
                         "beta       stopped  Ubuntu 24.04 LTS      2     2 GiB   20 GiB\n")
        << table.out.toStdString();

    const TovraRun names = m_tovra.run({"vm", "list", "-q"});
    EXPECT_EQ(names.out, "Alpha Box\nbeta\n");

    // Here --json stands before the command; the next test puts it after. Both places have to
    // work.
    const TovraRun json = m_tovra.run({"--json", "vm", "list"});
    EXPECT_EQ(json.status, 0);
    const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
    // An ASSERT, because `first()` on an empty list is not allowed.
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(lines.first().toUtf8()).object();
    EXPECT_EQ(first.value("id").toString(), "alpha");
    EXPECT_EQ(first.value("name").toString(), "Alpha Box");
    EXPECT_EQ(first.value("state").toString(), "stopped");
    // The JSON keeps the plain number of the record, where the table rounds it into "2 GiB".
    EXPECT_EQ(first.value("memoryMB").toInt(), 2048);
    EXPECT_EQ(first.value("created").toString(), "2026-01-31T09:15:00Z");
}

TEST_F(CliMachines, EmptyFolderListsHeaderOnlyAndNoJson) {
    // Takes away the folder itself, not just the machines in it, so a missing VMs folder has to
    // read as an empty one rather than as an error.
    QDir(m_vms).removeRecursively();
    // With no rows each column shrinks to its title plus two spaces.
    EXPECT_EQ(m_tovra.run({"vm", "list"}).out, "NAME  STATE  IMAGE  CPUS  MEMORY  DISK  SSH\n");
    const TovraRun json = m_tovra.run({"vm", "list", "--json"});
    EXPECT_EQ(json.status, 0);
    // One object per machine means no machines give no output at all, not an empty array.
    EXPECT_EQ(json.out, QString());
}

TEST_F(CliMachines, LiveStateOnlyWhileTheOwnerHoldsTheFolder) {
    runAlpha();
    // Both machines are under the held lock, but alpha alone has a monitor file, so beta has to
    // stay stopped in the next check.
    EXPECT_TRUE(m_tovra.run({"vm", "list"}).out.contains("Alpha Box  running"));
    EXPECT_TRUE(m_tovra.run({"vm", "list"}).out.contains("beta       stopped"));
    const TovraRun rm = m_tovra.run({"vm", "rm", "Alpha Box"});
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rm.err, "tovra: Alpha Box is running: stop it first\n");
    // The refusal has to come before anything is moved: the record is still in its place.
    EXPECT_TRUE(QFileInfo::exists(m_vms + "/alpha/config.json"));
    // A monitor socket left by an owner that crashed means nothing once the lock is gone.
    releaseLock();
    EXPECT_TRUE(m_tovra.run({"vm", "list"}).out.contains("Alpha Box  stopped"));
}

// The SSH column gives what the window's "Copy SSH Command" copies, only for a running machine
// whose entry is written (before that no ssh reaches it by name), in the table and in --json.
TEST_F(CliMachines, TheSshColumnNamesTheEntryOfARunningMachineOnly) {
    // Both machines get an entry before either runs, so the running state alone decides which one
    // shows its command.
    write("alpha/ssh_config", "Host tovra-alpha\n");
    write("beta/ssh_config", "Host tovra-beta\n");
    // Runs the listing again at each call and keeps three outcomes apart: "" is a field that is
    // there but empty, "(absent)" a field that is missing or not a string, and "(no machine)" an
    // id that was not listed.
    const auto sshOf = [&](const QString& id) {
        for (const QString& line : m_tovra.run({"vm", "list", "--json"}).out.split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            if (object.value("id").toString() == id) return object.value("ssh").toString("(absent)");
        }
        return QString("(no machine)");
    };
    EXPECT_EQ(sshOf("alpha"), "");
    runAlpha();
    EXPECT_EQ(m_tovra.run({"vm", "list"}).out,
              "NAME       STATE    IMAGE                 CPUS  MEMORY  DISK    SSH\n"
              "Alpha Box  running  Debian 12 (bookworm)  2     2 GiB   20 GiB  ssh tovra-alpha\n"
              "beta       stopped  Ubuntu 24.04 LTS      2     2 GiB   20 GiB\n");
    EXPECT_EQ(sshOf("alpha"), "ssh tovra-alpha");
    // beta has an entry on disk too, but it does not run, so the field stays empty.
    EXPECT_EQ(sshOf("beta"), "");
    // Running, but its entry not written yet: nothing to copy.
    ASSERT_TRUE(QFile::remove(m_vms + "/alpha/ssh_config"));
    EXPECT_EQ(sshOf("alpha"), "");
}

// `vm info` shows one machine whole: the record, the network from the settings, its state and
// what it has of forwards, shares and snapshots; an unknown name fails as elsewhere.
TEST_F(CliMachines, InfoShowsOneMachineWhole) {
    // Reads the record, changes one field and writes it back, so the rest stays as `addMachine`
    // made it. In a forward the guest's port comes first: 8080 inside, 18080 on this computer.
    VMConfig config = record("alpha");
    config.forwards = {{8080, 18080}};
    write("alpha/config.json", config.toJSON());
    write("alpha/ssh_config", "Host tovra-alpha\n");
    // One sparse GiB keeps the snapshot quick. The 20 GiB expected further down come from the
    // record, not from the size of this file.
    addDisk("alpha", 1, "disk");
    // Has to come before `runAlpha`, since a snapshot of a running machine is refused.
    ASSERT_EQ(m_tovra.run({"vm", "snapshot", "alpha", "--name", "clean"}).status, 0);
    QDir().mkpath(m_tovra.home() + "/config");
    // The path climbs out of the VMs folder into the scratch home, where the settings are read
    // from. "isolated" showing up below proves that the network came from this file and not from
    // the machine's record.
    write("../config/settings.json", R"({"vmNetwork": "isolated"})");

    const TovraRun json = m_tovra.run({"vm", "info", "Alpha Box", "--json"});
    ASSERT_EQ(json.status, 0) << json.err.toStdString();
    const QJsonObject info = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(info.value("id").toString(), "alpha");
    EXPECT_EQ(info.value("state").toString(), "stopped");
    EXPECT_EQ(info.value("cpus").toInt(), 2);
    EXPECT_EQ(info.value("memoryMB").toInt(), 2048);
    EXPECT_EQ(info.value("diskGB").toInt(), 20);
    EXPECT_EQ(info.value("image").toString(), "debian-12");
    EXPECT_EQ(info.value("network").toString(), "isolated");
    EXPECT_EQ(info.value("user").toString(), "dev");
    // The default "(absent)" tells a missing key from an empty string: the field has to be there
    // even when there is nothing to say.
    EXPECT_EQ(info.value("address").toString("(absent)"), "");
    EXPECT_EQ(info.value("ssh").toString("(absent)"), "");
    // The address is part of the output although the forward given above holds just the two ports.
    EXPECT_EQ(info.value("forwards").toArray(),
              (QJsonArray{QJsonObject{{"guest", 8080}, {"host", 18080}, {"address", "127.0.0.1"}}}));
    // Asserted first because `toArray()` on a missing key also gives an empty array, which would
    // let the next check pass for the wrong reason.
    ASSERT_TRUE(info.value("shares").isArray());
    EXPECT_TRUE(info.value("shares").toArray().isEmpty());
    ASSERT_EQ(info.value("snapshots").toArray().size(), 1);
    EXPECT_EQ(info.value("snapshots").toArray().first().toObject().value("name").toString(), "clean");

    // Starts alpha only now, so the same machine is seen stopped in the JSON above and running in
    // the text below.
    runAlpha();
    const TovraRun text = m_tovra.run({"vm", "info", "alpha"});
    ASSERT_EQ(text.status, 0) << text.err.toStdString();
    for (const char* line : {"Name:      Alpha Box\n", "State:     running\n", "Image:     Debian 12 (bookworm) (debian-12)\n",
                             "CPUs:      2\n", "Memory:    2048 MiB\n", "Disk:      20 GiB\n", "Network:   isolated\n",
                             "User:      dev\n", "SSH:       ssh tovra-alpha\n", "Forwards:  127.0.0.1:18080 → 8080\n",
                             "Shares:    -\n"})
        EXPECT_TRUE(text.out.contains(QString::fromUtf8(line))) << line << text.out.toStdString();
    // The snapshot's id begins with the time it was taken, which the test can't know, so a pattern
    // stands for that part.
    EXPECT_TRUE(text.out.contains(QRegularExpression("Snapshots: clean \\(\\S+-clean\\)\n"))) << text.out.toStdString();

    // The two statuses used throughout: 1 for a well-formed command that could not be carried out,
    // 2 for a command line that is itself wrong, such as a missing name.
    expectRefused(m_tovra, {{{"vm", "info", "gamma"}, 1, "tovra: no machine named gamma in "}, {{"vm", "info"}, 2, "tovra: "}});
}

TEST_F(CliMachines, RemoveMovesTheFolderAwayAndUnknownNamesFail) {
    const TovraRun rm = m_tovra.run({"vm", "rm", "beta"});
    EXPECT_EQ(rm.status, 0) << rm.err.toStdString();
    EXPECT_EQ(rm.out, "beta\n");
    EXPECT_FALSE(QFileInfo::exists(m_vms + "/beta"));
    EXPECT_TRUE(QFileInfo::exists(m_vms + "/alpha/config.json"));
    // The first line repeats the removal that has just succeeded: from now on beta is as unknown
    // as a name that never existed.
    expectRefused(m_tovra, {
        {{"vm", "rm", "beta"}, 1, "tovra: no machine named beta in "},
        {{"vm", "ssh", "ghost"}, 1, "tovra: no machine named ghost in "},
        {{"vm", "console", "ghost"}, 1, "tovra: no machine named ghost in "},
        {{"vm", "ssh-config", "ghost"}, 1, "tovra: no machine named ghost in "},
    });
}

TEST_F(CliMachines, SshAndConsoleNeedARunningMachine) {
    // Neither machine runs here. The third line has a command after "--", which must not get round
    // the check. Only the end of the message is compared, since the machine's name comes before
    // it.
    for (const QStringList& arguments : {QStringList{"vm", "ssh", "beta"}, QStringList{"vm", "console", "alpha"},
                                         QStringList{"vm", "ssh", "alpha", "--", "hostname"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.endsWith(" is not running\n")) << run.err.toStdString();
    }
}

TEST_F(CliMachines, SshReplacesItselfWithSshOnTheMachinesEntry) {
    runAlpha();
    write("alpha/ssh_config", "Host tovra-alpha\n  HostName 127.0.0.1\n  Port 2222\n");
    // An ssh that shows what it was given and exits with a status of its own: tovra's must be it.
    const QString bin = m_tovra.home() + "/bin";
    QDir().mkpath(bin);
    QFile fake(bin + "/ssh");
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    // Prints each argument on a line of its own, so the output shows where one ends and the next
    // begins, and exits with 7, a status that can't be mistaken for tovra's own 0, 1 or 2.
    fake.write("#!/bin/sh\nprintf '%s\\n' \"$@\"\nexit 7\n");
    // Closed before it is run: that flushes the script to disk, and Linux refuses to execute a
    // file that is still open for writing.
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The scratch folder goes in front of the old PATH, so this ssh is found before a real one
    // while `sh` and the rest can still be found.
    m_tovra.env().insert("PATH", bin + ":" + m_tovra.env().value("PATH"));

    const TovraRun run = m_tovra.run({"vm", "ssh", "Alpha Box", "--", "uname", "-a"});
    EXPECT_EQ(run.status, 7);
    // The exact argument list: the machine's own entry file through -F, the host name of that
    // entry rather than "Alpha Box", then "--" and the remote command with its words still apart.
    EXPECT_EQ(run.out, "-F\n" + m_vms + "/alpha/ssh_config\ntovra-alpha\n--\nuname\n-a\n");
    EXPECT_EQ(run.err, QString());

    const TovraRun entry = m_tovra.run({"vm", "ssh-config", "alpha"});
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.out, "Host tovra-alpha\n  HostName 127.0.0.1\n  Port 2222\n");
    const TovraRun none = m_tovra.run({"vm", "ssh-config", "beta"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.err.contains("beta has no SSH entry yet")) << none.err.toStdString();
    // Without a name: every entry there is, machines that never ran left out.
    EXPECT_EQ(m_tovra.run({"vm", "ssh-config"}).out, entry.out);
}

// `vm ssh-config --add-include` edits the ~/.ssh/config of the case's own HOME as the machines
// window's menu item does; what it refuses to touch stays byte for byte, and the line to add is given.
TEST_F(CliMachines, AddIncludePutsOneLineFirstOnlyWhereTheFileMayBeChanged) {
    // Taken from the child's environment, so the case does not touch the real home folder of
    // whoever runs the tests.
    const QString sshFolder = m_tovra.env().value("HOME") + "/.ssh";
    QDir().mkpath(m_tovra.env().value("HOME"));
    const QString config = sshFolder + "/config";
    // Asks the program's own code for the line, so the expected texts below follow it if its form
    // changes.
    const QByteArray line = SSHConfig::includeLine(m_vms);
    const QByteArray header = "# Tovra Machines: `ssh tovra-NAME` reaches a running machine.\n" + line + "\n";
    const QByteArray hostBlock = "Host *\n  User me\n";
    const QString added = config + " now includes every machine's entry: \"ssh tovra-NAME\", scp and rsync reach a machine while it runs.\n";
    using P = QFile::Permission;
    // The mode bits only: the "User" flags say what this process may do, which as root is anything.
    const QFile::Permissions modeBits = P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadGroup | P::WriteGroup | P::ExeGroup |
                                        P::ReadOther | P::WriteOther | P::ExeOther;
    const QFile::Permissions rw = P::ReadOwner | P::WriteOwner;
    // Mode 0640, unlike the 0600 expected of a new file. A file rewritten with default permissions
    // would lose the group's read bit and be noticed.
    const QFile::Permissions rwr = rw | P::ReadGroup;
    const QFile::Permissions ro = P::ReadOwner;
    enum class Start { none, file, link };
    // One row is one starting state of the file and all that must hold after the command. In the
    // second row `before` is the Host block with mode 0640; afterwards the file is the header, an
    // empty line and the same block, still 0640. The line goes on top because ssh applies an
    // Include that follows a Host line only to the hosts of that block.
    const struct {
        const char* what;
        Start start;
        QByteArray before;
        QFile::Permissions mode;
        int status;
        QString out;
        QString errPart; // "" : standard error empty
        QByteArray after;
        QFile::Permissions modeAfter;
    } cases[] = {
        {"no file", Start::none, {}, {}, 0, added, "", header, rw},
        {"a Host block first: the line goes above it, mode kept", Start::file, hostBlock, rwr, 0, added, "", header + "\n" + hostBlock, rwr},
        {"already included", Start::file, hostBlock + line + "\n", rwr, 0,
         config + " already includes every machine's entry; nothing was changed.\n", "", hostBlock + line + "\n", rwr},
        {"a link", Start::link, hostBlock, rw, 1, "", " is not a plain file, so it was left alone.", hostBlock, rw},
        {"read-only", Start::file, hostBlock, ro, 1, "", " is not writable, so it was left alone.", hostBlock, ro},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from nothing. The link's target lies outside ~/.ssh, so it has to be
        // removed separately.
        QDir(sshFolder).removeRecursively();
        const QString target = m_tovra.home() + "/elsewhere-config";
        QFile::remove(target);
        if (c.start != Start::none) {
            QDir().mkpath(sshFolder);
            // For a link the contents go into the target, and ~/.ssh/config merely points to it.
            const QString written = c.start == Start::link ? target : config;
            QFile file(written);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.before);
            file.close();
            // The mode is set after writing, since a read-only file could not be opened for
            // writing in the first place.
            ASSERT_TRUE(QFile::setPermissions(written, c.mode));
            if (c.start == Start::link) {
                ASSERT_TRUE(QFile::link(target, config));
            }
        }
        const TovraRun run = m_tovra.run({"vm", "ssh-config", "--add-include"});
        EXPECT_EQ(run.status, c.status) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), c.out.toStdString());
        if (c.errPart.isEmpty()) {
            EXPECT_EQ(run.err.toStdString(), "");
        } else {
            EXPECT_TRUE(run.err.startsWith("tovra: ") && run.err.contains(c.errPart)) << run.err.toStdString();
            // After a refusal the user still gets the exact line, so it can be added by hand.
            EXPECT_TRUE(run.err.contains(QString::fromUtf8(line))) << "the line to add by hand: " << run.err.toStdString();
        }
        // For a link the file behind it is read, so a change written through the link would show
        // up here.
        const QString read = c.start == Start::link ? target : config;
        QFile file(read);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.after);
        EXPECT_EQ(QFile::permissions(read) & modeBits, c.modeAfter);
        // A link replaced by a plain file would still read well, so its being a link is checked on
        // its own.
        EXPECT_EQ(QFileInfo(config).isSymLink(), c.start == Start::link);
        // A ~/.ssh made here is the user's alone, as ssh wants it.
        if (c.start == Start::none) {
            EXPECT_EQ(QFile::permissions(sshFolder) & (P::ReadGroup | P::ExeGroup | P::ReadOther | P::ExeOther), QFile::Permissions());
        }
    }
}

TEST_F(CliMachines, ImagesShowTheCatalogueAndTheCache) {
    // Whatever image the catalogue lists first, so the test does not depend on one name. Being
    // first is also why only index 0 is expected to be cached below.
    const QString cachedID = CloudImage::all().first().id;
    write("images/" + cachedID + ".raw", QByteArray(4096, 'x'));
    addMachine("gamma", "gamma", cachedID);
    const TovraRun json = m_tovra.run({"vm", "images", "--json"});
    EXPECT_EQ(json.status, 0);
    const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
    // Every image of the catalogue is listed, cached or not, and the loop compares the order as
    // well.
    ASSERT_EQ(lines.size(), CloudImage::all().size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonObject object = QJsonDocument::fromJson(lines.at(i).toUtf8()).object();
        EXPECT_EQ(object.value("id").toString(), CloudImage::all().at(i).id);
        EXPECT_EQ(object.value("cached").toBool(), i == 0);
    }
    const QJsonObject first = QJsonDocument::fromJson(lines.first().toUtf8()).object();
    // At least, not exactly: the file system may set aside more than the 4096 bytes written.
    EXPECT_GE(first.value("bytesOnDisk").toInteger(), 4096);
    // gamma was made from this image. If it happens to be debian-12, alpha counts too and the list
    // has 2 machines.
    EXPECT_EQ(first.value("machines").toArray().size(), 1 + (cachedID == "debian-12" ? 1 : 0));
    const TovraRun ids = m_tovra.run({"vm", "images", "-q"});
    EXPECT_EQ(ids.out.split('\n', Qt::SkipEmptyParts).size(), CloudImage::all().size());
}

TEST_F(CliMachines, ResizeGrowsAStoppedMachinesDiskAndSaysWhatTheGuestDoes) {
    addDisk("alpha", 20, "boot");
    const TovraRun grown = m_tovra.run({"vm", "resize", "Alpha Box", "30"});
    EXPECT_EQ(grown.status, 0) << grown.err.toStdString();
    // Standard output carries just the machine's name, so a script can use it; the warning and the
    // note about the next boot go to standard error.
    EXPECT_EQ(grown.out, "Alpha Box\n");
    EXPECT_TRUE(grown.err.contains("may come to take up to")) << grown.err.toStdString();
    EXPECT_TRUE(grown.err.endsWith("Alpha Box now has a 30 GiB disk; its root file system grows at its next boot.\n"))
        << grown.err.toStdString();
    // Checks the length of the file, 32212254720 bytes, not the space it takes; the disk is still
    // mostly a hole.
    EXPECT_EQ(QFileInfo(m_vms + "/alpha/disk.img").size(), qint64(30) << 30);
    EXPECT_EQ(record("alpha").diskGB, 30);
    // The old contents are still at the front: the disk was lengthened, not made anew.
    EXPECT_EQ(diskHead("alpha", 4), "boot");

    const TovraRun json = m_tovra.run({"vm", "resize", "alpha", "31", "--json"});
    EXPECT_EQ(json.status, 0);
    // QJsonObject keeps its keys sorted, so a comparison with the whole line is stable.
    EXPECT_EQ(json.out, "{\"diskGB\":31,\"id\":\"alpha\",\"name\":\"Alpha Box\"}\n");
    // The disk stands at 31 GiB by now, so 31 tests the equal size and 12 a smaller one. "big" is
    // not a number and counts as a wrong command line, hence 2, while the numbers that are out of
    // range give 1.
    expectRefused(m_tovra, {
        {{"vm", "resize", "alpha", "31"}, 1, "tovra: The new size must be larger than 31 GiB: a disk can only grow.\n"},
        {{"vm", "resize", "alpha", "12"}, 1, "tovra: The new size must be larger than 31 GiB: a disk can only grow.\n"},
        {{"vm", "resize", "alpha", "99999999"}, 1, "tovra: The new size must be at most 65536 GiB.\n"},
        {{"vm", "resize", "alpha", "big"}, 2, "tovra: GIB is the new size as a whole number of GiB\n"},
        {{"vm", "resize", "ghost", "40"}, 1, "tovra: no machine named ghost in "},
    });
    EXPECT_EQ(record("alpha").diskGB, 31);
}

TEST_F(CliMachines, SnapshotsAreTakenListedRestoredAndDeleted) {
    addDisk("alpha", 1, "before");
    const TovraRun taken = m_tovra.run({"vm", "snapshot", "Alpha Box", "--name", "before upgrade"});
    ASSERT_EQ(taken.status, 0) << taken.err.toStdString();
    // The new snapshot's id is what goes to standard output; the commands below use it to name
    // this snapshot.
    const QString id = taken.out.trimmed();
    // The id ends in a form of the name fit for a folder: "before upgrade" becomes
    // "before-upgrade".
    EXPECT_TRUE(id.endsWith("-before-upgrade")) << id.toStdString();
    EXPECT_TRUE(taken.err.startsWith("Taking the snapshot “before upgrade”…")) << taken.err.toStdString();

    const TovraRun listed = m_tovra.run({"vm", "snapshots", "alpha", "--json"});
    EXPECT_EQ(listed.status, 0);
    // alpha has a single snapshot at this point, so the whole output parses as one object.
    const QJsonObject snapshot = QJsonDocument::fromJson(listed.out.toUtf8()).object();
    EXPECT_EQ(snapshot.value("id").toString(), id);
    EXPECT_EQ(snapshot.value("name").toString(), "before upgrade");
    EXPECT_EQ(snapshot.value("machine").toString(), "Alpha Box");
    // A copy says how far it is; a snapshot that shares the disk's blocks is done at once.
    if (!snapshot.value("instant").toBool()) {
        EXPECT_TRUE(taken.err.contains("(a full copy: ")) << taken.err.toStdString();
        EXPECT_TRUE(taken.err.contains("… 100%\n")) << taken.err.toStdString();
        EXPECT_GT(snapshot.value("bytes").toInteger(), 0);
    }
    const TovraRun table = m_tovra.run({"vm", "snapshots", "alpha"});
    EXPECT_TRUE(table.out.startsWith("ID ")) << table.out.toStdString();
    EXPECT_TRUE(table.out.contains(id + "  before upgrade  ")) << table.out.toStdString();
    EXPECT_EQ(m_tovra.run({"vm", "snapshots", "alpha", "-q"}).out, id + "\n");
    EXPECT_EQ(m_tovra.run({"vm", "snapshots", "beta"}).out, "ID  NAME  TAKEN  SIZE\n");

    // The machine changes, then goes back: by the snapshot's name, then by its id.
    write("alpha/disk.img", "after!");
    // The disk was just cut to the six bytes "after!". The restore has to bring back the contents
    // and the full length, which the size check after it confirms.
    const TovraRun restored = m_tovra.run({"vm", "restore", "alpha", "before upgrade"});
    EXPECT_EQ(restored.status, 0) << restored.err.toStdString();
    EXPECT_EQ(restored.out, id + "\n");
    EXPECT_EQ(diskHead("alpha", 6), "before");
    EXPECT_EQ(QFileInfo(m_vms + "/alpha/disk.img").size(), qint64(1) << 30);
    write("alpha/disk.img", "again!");
    EXPECT_EQ(m_tovra.run({"vm", "restore", "alpha", id}).status, 0);
    EXPECT_EQ(diskHead("alpha", 6), "before");

    // Two with one name: only the id tells them apart.
    const QString second = m_tovra.run({"vm", "snapshot", "alpha", "--name", "same"}).out.trimmed();
    QThread::sleep(1); // the folder's name carries the time in seconds
    const QString third = m_tovra.run({"vm", "snapshot", "alpha", "--name", "same"}).out.trimmed();
    // Two equal ids would make the ambiguity and the removal below meaningless.
    ASSERT_NE(second, third);
    // A name that fits two snapshots is refused instead of one being picked, for restoring as for
    // removing. The name " " counts as empty and, like the missing SNAPSHOT, gives 2.
    expectRefused(m_tovra, {
        {{"vm", "restore", "alpha", "same"}, 1, "tovra: 2 snapshots of Alpha Box are named same: give its id"},
        {{"vm", "snapshot-rm", "alpha", "same"}, 1, "tovra: 2 snapshots of Alpha Box are named same: give its id"},
        {{"vm", "restore", "alpha", "ghost"}, 1, "tovra: Alpha Box has no snapshot ghost\n"},
        {{"vm", "snapshot", "alpha", "--name", " "}, 2, "tovra: Give the snapshot a name.\n"},
        {{"vm", "snapshot", "ghost"}, 1, "tovra: no machine named ghost in "},
        {{"vm", "restore", "alpha"}, 2, "tovra: missing SNAPSHOT\n"},
    });
    const TovraRun removed = m_tovra.run({"vm", "snapshot-rm", "alpha", second, "--json"});
    EXPECT_EQ(removed.status, 0) << removed.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(removed.out.toUtf8()).object().value("id").toString(), second);
    // Newest first: `third`, then the one from the start of the test. `second` is gone although
    // `third` has the same name, so the id decided.
    EXPECT_EQ(m_tovra.run({"vm", "snapshots", "alpha", "-q"}).out, third + "\n" + id + "\n");
    EXPECT_FALSE(QFileInfo::exists(m_vms + "/alpha/snapshots/" + second));
}

// A restore killed half-way through its swap (here in a child of the test, SIGKILLed as it is about
// to swap the firmware variables): the next disk command finishes it and says so.
TEST_F(CliMachines, ADiskCommandFinishesARestoreCutShortAndSaysSo) {
    addDisk("alpha", 1, "before");
    // Taken while the record still says 20 GiB; the resize below moves the live record to 30. From
    // then on `diskGB` tells which of the two records is in place.
    ASSERT_EQ(m_tovra.run({"vm", "snapshot", "alpha", "--name", "clean"}).status, 0);
    // Gives the live machine a firmware variables file that it did not have when the snapshot was
    // taken.
    write("alpha/efi-vars", "later vars");
    ASSERT_EQ(m_tovra.run({"vm", "resize", "alpha", "30"}).status, 0);
    write("alpha/disk.img", "after!");

    const QByteArray oldVMs = qgetenv("TOVRA_VMS_DIR");
    // The restore runs inside a copy of this process, not in the tovra program, so the folder has
    // to be set in this process's own environment, and before the fork.
    qputenv("TOVRA_VMS_DIR", QFile::encodeName(m_vms));
    // Forked, because the kill must end a process without taking the test with it. If the restore
    // gets through, the child leaves by `_exit`, which skips destructors and the rest of the test
    // run.
    const pid_t child = ::fork();
    if (child == 0) {
        // SIGKILL can't be caught, so nothing gets tidied up: the folder stays exactly as it was
        // at that step.
        SnapshotStore::setStepHookForTesting([](const QString& step) {
            if (step == u"swap efi-vars") ::kill(::getpid(), SIGKILL);
        });
        const VMConfig config = record("alpha");
        SnapshotStore::restore(config, SnapshotStore::list(config).first());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Put back before the first ASSERT, so a failure can't leave the variable changed for later
    // tests.
    qputenv("TOVRA_VMS_DIR", oldVMs);
    // An ordinary exit would mean that the named step was never reached, and the checks below
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the restore was not cut short";
    // This and the next check pin the half-way state: the disk is already the snapshot's, while
    // the record still says 30.
    EXPECT_EQ(diskHead("alpha", 6), "before") << "the snapshot's disk is in place";
    EXPECT_EQ(record("alpha").diskGB, 30) << "under the record it was leaving";

    // Even the listing finishes the restore. The notice goes to standard error, so the ids on
    // standard output stay usable.
    const TovraRun listed = m_tovra.run({"vm", "snapshots", "alpha", "-q"});
    EXPECT_EQ(listed.status, 0) << listed.err.toStdString();
    EXPECT_EQ(listed.err.toStdString(),
              "The restore of “clean” that was cut short has been finished: Alpha Box is as the "
              "snapshot was.\n");
    // Now the record is the snapshot's as well: 20, not the 30 seen after the kill.
    EXPECT_EQ(record("alpha").diskGB, 20);
    EXPECT_EQ(diskHead("alpha", 6), "before");
    // The hidden working files of the restore must be gone too, or a later command could take them
    // for another one cut short.
    EXPECT_EQ(QDir(m_vms + "/alpha").entryList({".restor*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    EXPECT_EQ(m_tovra.run({"vm", "snapshots", "alpha", "-q"}).err, QString()) << "said once";
}

// Ctrl+C during a snapshot's full copy removes the copy at once and says the snapshot was not taken.
TEST_F(CliMachines, AnInterruptedSnapshotLeavesNoHiddenCopy) {
    addDisk("alpha", 2, "x");
    {
        // Data enough that the copy is still going when the signal comes.
        QFile disk(m_vms + "/alpha/disk.img");
        // ReadWrite does not cut the file, so the 2 GiB length from `addDisk` stays and only its
        // beginning is filled.
        ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
        // 8 MiB, written 64 times: 512 MiB of real data, where a bare sparse file might be copied
        // in no time.
        const QByteArray block(8 << 20, 'x');
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(disk.write(block), block.size());
    }
    // Started directly because the test needs the process id and has to act while the command is
    // still running.
    QProcess tovra;
    tovra.setProcessEnvironment(m_tovra.env());
    tovra.start(TovraProcess::program(), {"vm", "snapshot", "alpha", "--name", "cut"});
    ASSERT_TRUE(tovra.waitForStarted(10000));
    const QDir snapshots(m_vms + "/alpha/snapshots");
    // The hidden .taking- folder is the sign that a copy is under way. The loop below looks for it
    // every 500 µs, up to 20000 times, so it waits about ten seconds, or less if the command ends
    // first.
    const auto copying = [&] {
        return !snapshots.entryList({".taking-*"}, QDir::Dirs | QDir::Hidden).isEmpty();
    };
    // Held still the moment its copy begins, so the signal surely comes mid-copy.
    for (int i = 0; i < 20000 && !copying() && tovra.state() == QProcess::Running; ++i)
        QThread::usleep(500);
    ::kill(pid_t(tovra.processId()), SIGSTOP);
    // Looked at again while the process is stopped, so the answer can't go stale. The interrupt
    // sent next stays pending until SIGCONT lets the process run again.
    ASSERT_TRUE(copying()) << "the copy never began";
    ::kill(pid_t(tovra.processId()), SIGINT);
    ::kill(pid_t(tovra.processId()), SIGCONT);
    ASSERT_TRUE(tovra.waitForFinished(60000));
    const QString err = QString::fromUtf8(tovra.readAllStandardError());
    // A normal exit means that the program handled the signal and ended by itself; killed by it,
    // it could not have removed the copy.
    EXPECT_EQ(tovra.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tovra.exitCode(), 1);
    EXPECT_TRUE(
        err.endsWith("tovra: Interrupted: no snapshot of Alpha Box was taken, and its copy is removed.\n"))
        << err.toStdString();
    // Hidden entries are included, since a leftover copy would be one.
    EXPECT_EQ(snapshots.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
        << "nothing left for the next operation to find";
}

TEST_F(CliMachines, DiskOperationsAreRefusedWhileTheMachineRuns) {
    addDisk("alpha", 1, "live");
    // A snapshot record made by hand, so that restore and snapshot-rm have a target by the name
    // "old". Without it they could fail for want of a snapshot, not because the machine runs.
    write("alpha/snapshots/20260101-000000-old/snapshot.json",
          "{\"name\":\"old\",\"taken\":\"2026-01-01T00:00:00Z\",\"instant\":false,\"bytes\":4096}");
    runAlpha();
    for (const QStringList& arguments :
         {QStringList{"vm", "resize", "alpha", "30"}, QStringList{"vm", "snapshot", "alpha"},
          QStringList{"vm", "restore", "alpha", "old"}, QStringList{"vm", "snapshot-rm", "alpha", "old"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TovraRun run = m_tovra.run(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, QString());
        // The same sentence for all four commands, compared whole.
        EXPECT_EQ(run.err, "tovra: Alpha Box is running. Stop it first.\n");
    }
    EXPECT_EQ(record("alpha").diskGB, 20);
    EXPECT_EQ(diskHead("alpha", 4), "live");
    // Reading the list touches nothing.
    EXPECT_EQ(m_tovra.run({"vm", "snapshots", "alpha", "-q"}).out, "20260101-000000-old\n");
    // An owner that holds the folder but does not answer may be running the machine: its record
    // is not changed behind its back.
    const TovraRun forward = m_tovra.run({"vm", "forward", "beta", "80", "18080"});
    EXPECT_EQ(forward.status, 1);
    EXPECT_TRUE(forward.err.contains("does not answer")) << forward.err.toStdString();
    EXPECT_TRUE(record("beta").forwards.isEmpty());
}

TEST_F(CliMachines, ForwardsOfAStoppedMachineLiveInItsRecord) {
    addDisk("beta", 1, "");
    const TovraRun chosen = m_tovra.run({"vm", "forward", "beta", "80"});
    EXPECT_EQ(chosen.status, 0) << chosen.err.toStdString();
    EXPECT_EQ(chosen.err, "beta is not running: the forward opens at its next start.\n");
    EXPECT_TRUE(QRegularExpression("^127\\.0\\.0\\.1:[0-9]+\n$").match(chosen.out).hasMatch()) << chosen.out.toStdString();
    const int chosenPort = chosen.out.trimmed().section(':', 1).toInt();
    EXPECT_GE(chosenPort, 1024) << "a privileged port was proposed";

    const TovraRun json = m_tovra.run({"vm", "forward", "beta", "8080", "18080", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"address\":\"127.0.0.1\",\"guest\":8080,\"host\":18080,\"id\":\"beta\",\"name\":\"beta\"}\n");
    EXPECT_EQ(m_tovra.run({"vm", "forward", "beta", "22", "18022", "-q"}).out, "18022\n");
    // In the order they were added, not sorted by port: guest port 22 comes last.
    const QList<PortForward> three{{80, quint16(chosenPort)}, {8080, 18080}, {22, 18022}};
    EXPECT_EQ(record("beta").forwards, three);

    const TovraRun table = m_tovra.run({"vm", "forwards", "beta"});
    EXPECT_EQ(table.status, 0);
    // The field width of -5 pads on the right, so a chosen port of four digits such as 8081 still
    // lines up with the five-digit ones.
    EXPECT_EQ(table.out, QString("LOCAL            GUEST\n127.0.0.1:%1  80\n127.0.0.1:18080  8080\n127.0.0.1:18022  22\n")
                             .arg(chosenPort, -5));
    EXPECT_EQ(m_tovra.run({"vm", "forwards", "beta", "-q"}).out, QString("%1\n18080\n18022\n").arg(chosenPort));
    EXPECT_EQ(m_tovra.run({"vm", "forwards", "alpha"}).out, "LOCAL  GUEST\n");

    // A guest port and a local port can each be used once per machine. 65536 and 0 are the first
    // values outside the port range on either side; like "http" they are wrong command lines and
    // give 2.
    expectRefused(m_tovra, {
        {{"vm", "forward", "beta", "8080", "18081"}, 1, "tovra: The guest's port 8080 is already forwarded to port 18080\n"},
        {{"vm", "forward", "beta", "9090", "18080"}, 1, "tovra: Port 18080 already forwards to the guest's port 8080\n"},
        {{"vm", "forward", "beta", "http"}, 2, "tovra: GUEST_PORT is a port: a number from 1 to 65535\n"},
        {{"vm", "forward", "beta", "80", "65536"}, 2, "tovra: LOCAL_PORT is a port: a number from 1 to 65535\n"},
        {{"vm", "forward", "beta"}, 2, "tovra: missing GUEST_PORT\n"},
        {{"vm", "forward", "ghost", "80"}, 1, "tovra: no machine named ghost in "},
        {{"vm", "unforward", "beta", "18099"}, 1, "tovra: Port 18099 is not forwarded to beta\n"},
        {{"vm", "unforward", "beta", "0"}, 2, "tovra: LOCAL_PORT is a port: a number from 1 to 65535\n"},
    });
    EXPECT_EQ(record("beta").forwards, three);

    const TovraRun dropped = m_tovra.run({"vm", "unforward", "beta", "18080"});
    EXPECT_EQ(dropped.status, 0) << dropped.err.toStdString();
    EXPECT_EQ(dropped.out, "127.0.0.1:18080\n");
    // Only the forward with local port 18080 went; the two others keep their order.
    EXPECT_EQ(record("beta").forwards, (QList<PortForward>{{80, quint16(chosenPort)}, {22, 18022}}));
    // The rest of the record is as it was.
    EXPECT_EQ(record("beta").image, "ubuntu-24.04");
}

TEST_F(CliMachines, CachedImagesAreRemovedAsTheImageCacheWindowDoes) {
    // Images alpha and beta were not made from.
    QStringList free;
    for (const CloudImage& image : CloudImage::all())
        if (image.id != "debian-12" && image.id != "ubuntu-24.04") free << image.id;
    ASSERT_GE(free.size(), 3);
    // `used` will have gamma made from it; the other two have no machine.
    const QString used = free.at(0), unused = free.at(1), other = free.at(2);
    write("images/" + used + ".raw", QByteArray(4096, 'u'));
    write("images/" + unused + ".raw", QByteArray(4096, 'n'));
    write("images/" + other + ".raw", QByteArray(4096, 'o'));
    addMachine("gamma", "gamma", used);

    // Refused because of gamma. The message has to name the machine in the way and the option that
    // overrides it.
    const TovraRun kept = m_tovra.run({"vm", "image-rm", used});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out, QString());
    EXPECT_TRUE(kept.err.contains("gamma")) << kept.err.toStdString();
    EXPECT_TRUE(kept.err.contains("--force")) << kept.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(m_vms + "/images/" + used + ".raw"));

    const TovraRun one = m_tovra.run({"vm", "image-rm", other});
    EXPECT_EQ(one.status, 0) << one.err.toStdString();
    EXPECT_EQ(one.out, other + "\n");
    EXPECT_FALSE(QFileInfo::exists(m_vms + "/images/" + other + ".raw"));

    // `other` is already gone and `used` still has its machine, so exactly one image is left to
    // remove.
    const TovraRun unusedOnes = m_tovra.run({"vm", "image-rm", "--unused", "--json"});
    EXPECT_EQ(unusedOnes.status, 0) << unusedOnes.err.toStdString();
    EXPECT_EQ(unusedOnes.out, "{\"action\":\"rm\",\"id\":\"" + unused + "\"}\n");
    EXPECT_TRUE(QFileInfo::exists(m_vms + "/images/" + used + ".raw"));

    EXPECT_EQ(m_tovra.run({"vm", "image-rm", "-f", used}).out, used + "\n");
    EXPECT_FALSE(QFileInfo::exists(m_vms + "/images/" + used + ".raw"));
    // Forcing out an image does not touch the machine that was made from it.
    EXPECT_TRUE(QFileInfo::exists(m_vms + "/gamma/config.json"));

    const TovraRun gone = m_tovra.run({"vm", "image-rm", used});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "tovra: " + used + " is not in the image cache\n");
    const TovraRun nothing = m_tovra.run({"vm", "image-rm"});
    EXPECT_EQ(nothing.status, 2);
    EXPECT_TRUE(nothing.err.startsWith("tovra: missing ID (or --unused)\n")) << nothing.err.toStdString();
}

// A removal that fails part-way still names what it took: the ids go out as each one goes.
TEST_F(CliMachines, ImageRemovalThatFailsPartWayNamesTheImagesItRemoved) {
    // In the cache's own order, by display name.
    QList<CloudImage> images;
    for (const CloudImage& image : CloudImage::all())
        if (image.id != "debian-12" && image.id != "ubuntu-24.04") images << image;
    // A stable sort, so images with equal names keep the order of the catalogue.
    std::stable_sort(images.begin(), images.end(),
                     [](const CloudImage& a, const CloudImage& b) { return a.name.localeAwareCompare(b.name) < 0; });
    QStringList free;
    for (const CloudImage& image : images) free << image.id;
    ASSERT_GE(free.size(), 4);
    for (const QString& id : free.mid(0, 4)) write("images/" + id + ".raw", QByteArray(4096, 'x'));
    // A digest no unlink can take: the second image of each run cannot be removed.
    const auto stuck = [&](const QString& id) { write("images/" + id + ".digest/inside", "x"); };
    // Images 1 and 3 are stuck, so each of the two runs first meets one it can remove and then one
    // it can't. Since the digest is a folder with a file inside, this also holds for root, whom
    // file permissions would not stop.
    stuck(free.at(1));
    stuck(free.at(3));
    const struct {
        QStringList arguments;
        QString removed, failed;
    } cases[] = {
        {{"vm", "image-rm", free.at(0), free.at(1)}, free.at(0), free.at(1)},
        // --unused goes through the cache in its order: free[2] before free[3].
        {{"vm", "image-rm", "--unused"}, free.at(2), free.at(3)},
    };
    // The order of the cases matters: the second one starts from what the first left behind.
    for (const auto& c : cases) {
        if (c.arguments.contains("--unused")) {
            // What is left of the first run: free[1] stays unused but stuck; take it out of the way.
            ASSERT_TRUE(QDir(m_vms + "/images/" + free.at(1) + ".digest").removeRecursively());
            // Left in place, free[1] would come before free[2] in the cache's order, and the run
            // would fail before it had removed anything.
            ASSERT_TRUE(QFile::remove(m_vms + "/images/" + free.at(1) + ".raw"));
        }
        const TovraRun run = m_tovra.run(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments.join(' ').toStdString();
        // The image removed before the failure is named on standard output although the command as
        // a whole gives 1.
        EXPECT_EQ(run.out, c.removed + "\n") << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.startsWith("tovra: Couldn't remove")) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.failed)) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(m_vms + "/images/" + c.removed + ".raw"));
        EXPECT_TRUE(QFileInfo::exists(m_vms + "/images/" + c.failed + ".raw"));
    }
}

// Output that never arrived is no success: a full disk behind standard output fails the command.
TEST_F(CliMachines, OutputThatCannotBeWrittenFailsTheCommand) {
    // Linux's /dev/full accepts being opened and fails every write with "No space left on device".
    m_tovra.setStandardOutputFile("/dev/full");
    // Covers JSON, a table, bare ids and the version. Output this short may sit in a buffer until
    // it is flushed, so a check of the single writes alone could miss the error.
    for (const QStringList& arguments : {QStringList{"vm", "list", "--json"}, QStringList{"vm", "list"},
                                         QStringList{"vm", "images", "-q"}, QStringList{"--version"}}) {
        const TovraRun run = m_tovra.run(arguments);
        EXPECT_EQ(run.status, 1) << arguments.join(' ').toStdString();
        EXPECT_EQ(run.err, "tovra: couldn't write to standard output: No space left on device\n")
            << arguments.join(' ').toStdString() << ": " << run.err.toStdString();
    }
}

} // namespace

// A kept forward whose local port another program held at the machine's start was listed as open.
// The owner knows which its run left out: they are marked, and another port is offered. The owner is
// a stand-in on the control socket that answers every request with the same list.
TEST_F(CliMachines, ForwardsTheRunLeftOutAreMarkedNotOpenWithAnotherPortOffered) {
    addDisk("beta", 1, "");
    // Added while no owner runs, so both forwards go straight into beta's record.
    ASSERT_EQ(m_tovra.run({"vm", "forward", "beta", "8080", "18080"}).status, 0);
    ASSERT_EQ(m_tovra.run({"vm", "forward", "beta", "22", "18022"}).status, 0);
    const QString socket = ControlChannel::socketPath(m_vms);
    QDir().mkpath(QFileInfo(socket).absolutePath());
    // Mode 0700, whatever the umask made of the new folder.
    QFile::setPermissions(QFileInfo(socket).absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The owner's reply: beta runs, and of its two forwards only local port 18080 is named as not
    // open. 18022 is not mentioned, which has to be read as open.
    const QByteArray list = R"({"ok":true,"machines":[{"id":"beta","state":"running","message":"","sshPort":40022,)"
                            R"("address":"127.0.0.1:40022","discardsChanges":false,"forwardsNotOpen":[18080]}]})";
    QProcess owner;
    // Lets an error from the Python script show up in the test's own output.
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Gets the socket's path and the reply as arguments, serves one connection at a time and sends
    // the same reply for each line it reads. "ready" is printed only once it listens, and flushed,
    // since output into a pipe would otherwise wait in the buffer.
    owner.start("python3", {"-c", R"py(
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(4)
print("ready", flush=True)
while True:
    peer, _ = server.accept()
    with peer, peer.makefile("rb") as lines:
        for line in lines:
            peer.sendall(sys.argv[2].encode() + b"\n")
)py", socket, QString::fromUtf8(list)});
    // From here on a connection succeeds; without the wait the first command could come before the
    // socket exists.
    ASSERT_TRUE(owner.waitForReadyRead(10000));
    // A guard, so the server is ended even when an ASSERT leaves the test early. A killed server
    // does not remove its socket file, so that is done here.
    const auto stop = qScopeGuard([&] {
        owner.kill();
        owner.waitForFinished();
        QFile::remove(socket);
    });

    const TovraRun table = m_tovra.run({"vm", "forwards", "beta"});
    EXPECT_EQ(table.status, 0) << table.err.toStdString();
    EXPECT_EQ(table.out, "LOCAL            GUEST  STATE\n"
                         "127.0.0.1:18080  8080   not open: port in use\n"
                         "127.0.0.1:18022  22     open\n");
    // The \1 requires the port in the suggested command to be the one offered in the sentence
    // before it.
    const QRegularExpression offer("^Port 18080 is in use on this computer; to forward the guest's port 8080 to port "
                                   "([0-9]+) instead: tovra vm unforward beta 18080 && tovra vm forward beta 8080 \\1\n$");
    const auto offered = offer.match(table.err);
    ASSERT_TRUE(offered.hasMatch()) << table.err.toStdString();
    // The port offered must be neither the busy one nor the one beta already forwards.
    EXPECT_NE(offered.captured(1), "18080");
    EXPECT_NE(offered.captured(1), "18022");
    const TovraRun json = m_tovra.run({"vm", "forwards", "beta", "--json"});
    EXPECT_EQ(json.out, "{\"address\":\"127.0.0.1\",\"guest\":8080,\"host\":18080,\"id\":\"beta\",\"name\":\"beta\",\"open\":false}\n"
                        "{\"address\":\"127.0.0.1\",\"guest\":22,\"host\":18022,\"id\":\"beta\",\"name\":\"beta\",\"open\":true}\n");
    // The bare listing gives both local ports, open or not.
    EXPECT_EQ(m_tovra.run({"vm", "forwards", "beta", "-q"}).out, "18080\n18022\n");
}
