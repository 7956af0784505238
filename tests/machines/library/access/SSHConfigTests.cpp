// The per-machine SSH entry and the Include line in the user's configuration, checked with the real
// OpenSSH client's own reading of them (`ssh -G`).
#include "TempDir.h"
#include "machines/library/access/SSHConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tovra::machines;
using tovra::test::TempDir;

namespace {

// The id and the name differ in case and spacing; the alias the tests ask for, tovra-dev-box,
// holds the id.
VMConfig record() {
    VMConfig config;
    config.id = QStringLiteral("dev-box");
    config.name = QStringLiteral("Dev Box");
    config.user = QStringLiteral("dev");
    return config;
}

// `ssh -G` with only `configFile` read: the options it would use for `host`, lower-cased keys; a
// keyword given several times (identityfile) has its values one a line.
QMap<QString, QString> resolved(const QString& configFile, const QString& host) {
    // -G makes ssh print its settings and exit without connecting. If ssh can't be started, the
    // map stays empty and the expectations on its values fail.
    QProcess ssh;
    ssh.start(QStringLiteral("ssh"), {QStringLiteral("-F"), configFile, QStringLiteral("-G"), host});
    ssh.waitForFinished(10000);
    QMap<QString, QString> options;
    for (const QByteArray& line : ssh.readAllStandardOutput().split('\n')) {
        // The key ends at the first space and later ones belong to the value, so a path with "my
        // vms" in it comes through whole. Lines without a space, such as the empty piece after the
        // last newline, are skipped.
        const qsizetype space = line.indexOf(' ');
        if (space <= 0) continue;
        const QString key = QString::fromUtf8(line.left(space));
        const QString value = QString::fromUtf8(line.mid(space + 1));
        // QMap::insert replaces an earlier value, so a repeated key is joined to what is already
        // there, in the order ssh prints.
        options.insert(key, options.contains(key) ? options.value(key) + u'\n' + value : value);
    }
    return options;
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    // lstat looks at a link itself, not at its target. The mask drops the file-type bits, so the
    // result can be compared with plain modes such as 0600.
    return info.st_mode & 07777;
}

} // namespace

TEST(SSHConfig, TheEntryReachesTheMachineByItsAliasWithPathsThatHoldSpaces) {
    TempDir root;
    // The space in "my vms" would split any path that the entry held without quotes.
    const QString folder = root.filePath("my vms/dev-box");
    QDir().mkpath(folder);
    // Tovra's own key first, then the user's: ssh reads neither from HOME, so both are named.
    SSHConfig::Endpoint endpoint{QStringLiteral("127.0.0.1"), 40022, root.filePath("my vms/known_hosts"),
                                 {root.filePath("settings dir/ssh/id_ed25519"), root.filePath("home/.ssh/id_rsa")}};
    SSHConfig::write(folder, record(), endpoint);
    const QString file = folder + "/ssh_config";
    EXPECT_EQ(modeOf(file), 0600u);
    const auto options = resolved(file, QStringLiteral("tovra-dev-box"));
    EXPECT_EQ(options.value("hostname"), "127.0.0.1");
    EXPECT_EQ(options.value("port"), "40022");
    EXPECT_EQ(options.value("user"), "dev");
    EXPECT_EQ(options.value("hostkeyalias"), "tovra-dev-box");
    EXPECT_EQ(options.value("userknownhostsfile"), endpoint.knownHosts);
    // `resolved` joins repeated values with a newline, so this checks the order of the two keys as
    // well.
    EXPECT_EQ(options.value("identityfile"), endpoint.identities.join(u'\n'));
    // Keeps ssh from offering whatever else an agent holds; a server may hang up after too many
    // wrong keys.
    EXPECT_EQ(options.value("identitiesonly"), "yes");
    // Another name is not this machine.
    EXPECT_EQ(resolved(file, QStringLiteral("tovra-other")).value("port"), "22");
}

TEST(SSHConfig, PinnedKeysAreInsistedOnAndOddPathsStayOneFile) {
    TempDir root;
    const QString folder = root.filePath("dev-box");
    QDir().mkpath(folder);
    for (const bool pinned : {false, true}) {
        // ssh expands "%" tokens in the known-hosts path (-G shows it expanded) and ends a quoted
        // value at a quote.
        SSHConfig::Endpoint endpoint{QStringLiteral("10.0.0.7"), 22,
                                     root.filePath("100% \"odd\"/known_hosts"),
                                     {root.filePath("keys \"dir\" 100%/id_ed25519")}, pinned};
        // The second round writes to the same folder, so the entry of the first must be replaced
        // for the pinned setting to show.
        SSHConfig::write(folder, record(), endpoint);
        const auto options = resolved(folder + "/ssh_config", QStringLiteral("tovra-dev-box"));
        // ssh -G prints yes as "true". accept-new takes the key of an unknown host but refuses a
        // changed one; with pinned keys an unknown host is refused too.
        EXPECT_EQ(options.value("stricthostkeychecking"), pinned ? "true" : "accept-new");
        EXPECT_EQ(options.value("userknownhostsfile"), endpoint.knownHosts);
        // Shown as written: ssh expands its "%" tokens when it reads the key.
        EXPECT_EQ(options.value("identityfile"), QString(endpoint.identities.first()).replace(QStringLiteral("%"), QStringLiteral("%%")));
    }
    // No key at all: ssh's own choice stays.
    SSHConfig::write(folder, record(), {QStringLiteral("10.0.0.7"), 22, root.filePath("known_hosts"), {}, false});
    const auto options = resolved(folder + "/ssh_config", QStringLiteral("tovra-dev-box"));
    EXPECT_EQ(options.value("identitiesonly"), "no");
    QFile entry(folder + "/ssh_config");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    // The file itself is read because ssh -G lists its default identity files when none is named,
    // so its output couldn't show that the entry is silent.
    EXPECT_FALSE(entry.readAll().contains("IdentityFile"));
}

TEST(SSHConfig, TheIncludeLineGoesFirstOnceInTheFilesOwnLineEndingsKeepingItsMode) {
    // The * stands for the machine folders, so one line also covers machines added later. The
    // quotes hold the path together at its space.
    const QByteArray line = SSHConfig::includeLine("/home/dev/my vms");
    ASSERT_EQ(line, QByteArray("Include \"/home/dev/my vms/*/ssh_config\""));
    const QByteArray header = "# Tovra Machines: `ssh tovra-NAME` reaches a running machine.\n";
    struct Case {
        const char* name;
        std::optional<QByteArray> before; // none: no file
        // Not used when there is no file to set it on.
        mode_t mode;
        SSHConfig::IncludeOutcome::Kind kind;
        QByteArray after;
        mode_t modeAfter;
    };
    using Kind = SSHConfig::IncludeOutcome::Kind;
    // The line goes above the user's text because below a Host line it would belong to that block,
    // and ssh keeps the first value it finds for most options. An Include that is already there
    // stays where it is, even below "Host a". A new file gets 0600, while an existing one keeps
    // its mode, so 0644 stays 0644.
    const Case cases[] = {
        {"no file", std::nullopt, 0, Kind::added, header + line + "\n", 0600},
        {"empty file", QByteArray(), 0644, Kind::added, header + line + "\n", 0644},
        {"Host * first", QByteArray("Host *\n  ServerAliveInterval 60\n"), 0600, Kind::added,
         header + line + "\n\nHost *\n  ServerAliveInterval 60\n", 0600},
        {"already included", QByteArray("Host a\n  User b\n" + line + "\n"), 0640, Kind::alreadyThere,
         QByteArray("Host a\n  User b\n" + line + "\n"), 0640},
        {"CRLF endings", QByteArray("Host a\r\n  User b\r\n"), 0600, Kind::added,
         QByteArray(header).replace("\n", "\r\n") + line + "\r\n\r\nHost a\r\n  User b\r\n", 0600},
        {"read-only file", QByteArray("Host a\n"), 0400, Kind::refused, QByteArray("Host a\n"), 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const QString ssh = home.filePath(".ssh");
        const QString config = ssh + "/config";
        // Without a file the .ssh folder is missing too, so addInclude has to create both; the
        // 0700 checked below is that folder's mode.
        if (c.before) {
            home.write(".ssh/config", *c.before);
            ::chmod(QFile::encodeName(config).constData(), c.mode);
        }
        const auto outcome = SSHConfig::addInclude(ssh, "/home/dev/my vms");
        EXPECT_EQ(outcome.kind, c.kind) << outcome.message.toStdString();
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.after);
        EXPECT_EQ(modeOf(config), c.modeAfter);
        if (!c.before) {
            EXPECT_EQ(modeOf(ssh), 0700u);
        }
        if (c.kind == Kind::refused) {
            EXPECT_TRUE(outcome.message.contains(QString::fromUtf8(line))) << "the line to add by hand";
        }
    }
}

TEST(SSHConfig, ALinkIsNeverTouchedAndAFailedCheckPutsTheFileBack) {
    TempDir home;
    const QString ssh = home.filePath(".ssh");
    const QString real = home.write("dotfiles/ssh_config", "Host a\n");
    QDir().mkpath(ssh);
    // Writing through the link would change a file kept elsewhere, and replacing it would cut the
    // user's configuration off from that file. The checks below cover both: the link is still a
    // link, and its target still reads "Host a".
    ASSERT_TRUE(QFile::link(real, ssh + "/config"));
    auto outcome = SSHConfig::addInclude(ssh, "/vms");
    EXPECT_EQ(outcome.kind, SSHConfig::IncludeOutcome::Kind::refused);
    EXPECT_TRUE(QFileInfo(ssh + "/config").isSymLink());
    QFile linked(real);
    ASSERT_TRUE(linked.open(QIODevice::ReadOnly));
    EXPECT_EQ(linked.readAll(), QByteArray("Host a\n"));

    TempDir other;
    other.write(".ssh/config", "Host a\n");
    // The callback judges the changed configuration. Returning false makes addInclude restore the
    // old text and refuse, and what is put in `error` reaches the user through the outcome's
    // message.
    outcome = SSHConfig::addInclude(other.filePath(".ssh"), "/vms", [](QString* error) {
        *error = QStringLiteral("line 2: bad configuration option");
        return false;
    });
    EXPECT_EQ(outcome.kind, SSHConfig::IncludeOutcome::Kind::refused);
    EXPECT_TRUE(outcome.message.contains("bad configuration option"));
    QFile back(other.filePath(".ssh/config"));
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), QByteArray("Host a\n"));
}

// With the Include in place, the user's own configuration reaches every machine's entry.
TEST(SSHConfig, TheUsersConfigurationWithTheIncludeResolvesTheMachine) {
    TempDir root;
    const QString vms = root.filePath("vms");
    QDir().mkpath(vms + "/dev-box");
    SSHConfig::write(vms + "/dev-box", record(),
                     {QStringLiteral("127.0.0.1"), 40100, vms + "/known_hosts", {}});
    root.write(".ssh/config", "Host *\n  ServerAliveInterval 60\n");
    // The check has to run with the Include line already in the file: without it port 40100
    // wouldn't resolve, and the outcome would be refused instead of added.
    const auto outcome = SSHConfig::addInclude(root.filePath(".ssh"), vms, [&](QString* error) {
        const bool ok = resolved(root.filePath(".ssh/config"), "tovra-dev-box").value("port") == "40100";
        if (!ok) *error = QStringLiteral("not resolved");
        return ok;
    });
    EXPECT_EQ(outcome.kind, SSHConfig::IncludeOutcome::Kind::added) << outcome.message.toStdString();
    const auto options = resolved(root.filePath(".ssh/config"), "tovra-dev-box");
    // Both files count for this host: the port comes from the machine's entry, and the interval
    // from the user's own "Host *" block below the Include.
    EXPECT_EQ(options.value("port"), "40100");
    EXPECT_EQ(options.value("serveraliveinterval"), "60");
}
