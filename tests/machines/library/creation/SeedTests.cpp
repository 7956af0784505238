#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/GuestKeys.h"
#include "machines/library/base/VMError.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

using namespace tovra::machines;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;
using Kind = CloudInitDocuments::Kind;

namespace {

VMConfig machine() {
    return VMConfig{QStringLiteral("dev-box"),
                    QStringLiteral("Dev Box"),
                    2,
                    2048,
                    20,
                    QStringLiteral("52:54:00:0a:1b:9c"),
                    QStringLiteral("debian-13"),
                    QStringLiteral("alice"),
                    QDateTime(QDate(2026, 1, 31), QTime(9, 15, 0), Qt::UTC),
                    {}};
}

const QStringList keys{QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake alice@laptop"),
                       QStringLiteral("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQFake alice@work")};

const QString keyBlock = QStringLiteral(R"doc(    ssh_authorized_keys:
      - ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake alice@laptop
      - ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQFake alice@work
)doc");

// The console script as the guest receives it: six spaces in, "\033" as four characters.
const QString consoleScript =
    QStringLiteral(R"doc(      # Tovra: keep the serial console's size in step with its tile.
      if [ "$(tty 2>/dev/null)" = /dev/hvc0 ]; then
        __tovra_resize() {
          local saved rows cols
          saved=$(stty -g)
          stty raw -echo min 0 time 5
          printf '\033[18t' > /dev/tty
          # -t 1: never hang the prompt when nothing answers (no console tile open).
          IFS=';' read -r -t 1 -d t _ rows cols < /dev/tty
          stty "$saved"
          [ -n "$cols" ] && stty rows "$rows" cols "$cols"
        }
        PROMPT_COMMAND="__tovra_resize${PROMPT_COMMAND:+;$PROMPT_COMMAND}"
      fi
)doc");

const QString systemdWithKeys = QStringLiteral(R"doc(#cloud-config
hostname: dev-box
manage_etc_hosts: localhost
users:
  - name: alice
    shell: /bin/bash
    sudo: ALL=(ALL) NOPASSWD:ALL
    lock_passwd: true
)doc") + keyBlock + QStringLiteral(R"doc(ssh_pwauth: false
write_files:
  - path: /etc/systemd/system/serial-getty@hvc0.service.d/tovra-autologin.conf
    content: |
      [Service]
      ExecStart=
      ExecStart=-/sbin/agetty --autologin alice --keep-baud 115200,57600,38400,9600 %I $TERM
  - path: /etc/profile.d/tovra-console.sh
    content: |
)doc") + consoleScript + QStringLiteral(R"doc(runcmd:
  - [systemctl, daemon-reload]
  - [systemctl, enable, serial-getty@hvc0.service]
  - [systemctl, restart, serial-getty@hvc0.service])doc");

const QString alpineWithoutKeys = QStringLiteral(R"doc(#cloud-config
hostname: dev-box
manage_etc_hosts: localhost
users:
  - name: alice
    shell: /bin/bash
    sudo: ALL=(ALL) NOPASSWD:ALL
    lock_passwd: false
    hashed_passwd: "*"

ssh_pwauth: false
packages: [bash, sudo]
write_files:
  - path: /usr/local/bin/tovra-autologin
    permissions: "0755"
    content: |
      #!/bin/sh
      exec /bin/login -f alice
  - path: /etc/profile.d/tovra-console.sh
    content: |
)doc") + consoleScript + QStringLiteral(R"doc(runcmd:
  - sed -i '/^hvc0:/d' /etc/inittab
  - echo 'hvc0::respawn:/sbin/getty -n -l /usr/local/bin/tovra-autologin 38400 hvc0 vt100' >> /etc/inittab
  - kill -HUP 1)doc");

const QString networkConfig = QStringLiteral(R"doc(version: 2
ethernets:
  primary:
    match:
      macaddress: "52:54:00:0a:1b:9c"
    dhcp4: true
    dhcp-identifier: mac)doc");

// Runs `cloud-init schema` on a user-data text; returns its complaint, empty when valid.
QString cloudInitComplaint(const QString& userData) {
    TempDir temp;
    const QString file = temp.write(QStringLiteral("user-data"), userData.toUtf8());
    QProcess schema;
    schema.setProcessChannelMode(QProcess::MergedChannels);
    schema.start(QStringLiteral("cloud-init"),
                 {QStringLiteral("schema"), QStringLiteral("--config-file"), file});
    if (!schema.waitForFinished(120000)) return QStringLiteral("cloud-init did not finish");
    const QString output = QString::fromUtf8(schema.readAll());
    return schema.exitStatus() == QProcess::NormalExit && schema.exitCode() == 0 ? QString() : output;
}

bool haveCloudInit() {
    return !QStandardPaths::findExecutable(QStringLiteral("cloud-init")).isEmpty();
}

// xorriso's answer about an ISO, with its banner lines.
QString xorriso(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("xorriso"), arguments);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAll());
}

} // namespace

TEST(CloudInitDocuments, SystemdKindWithAndWithoutKeys) {
    const CloudInitDocuments documents = VMLibrary::cloudInitDocuments(machine(), keys, Kind::systemd);
    EXPECT_EQ(documents.userData.toStdString(), systemdWithKeys.toStdString());
    EXPECT_EQ(documents.metaData,
              QStringLiteral("instance-id: dev-box-1769850900\nlocal-hostname: dev-box\n"));
    EXPECT_EQ(documents.networkConfig.toStdString(), networkConfig.toStdString());

    // Without keys the block is one empty line between the lock line and "ssh_pwauth".
    QString withoutKeys = systemdWithKeys;
    withoutKeys.replace(keyBlock, QStringLiteral("\n"));
    EXPECT_EQ(VMLibrary::cloudInitDocuments(machine(), {}, Kind::systemd).userData.toStdString(),
              withoutKeys.toStdString());
    EXPECT_TRUE(withoutKeys.contains(QStringLiteral("lock_passwd: true\n\nssh_pwauth: false\n")));
}

TEST(CloudInitDocuments, AlpineKindWithAndWithoutKeys) {
    EXPECT_EQ(VMLibrary::cloudInitDocuments(machine(), {}, Kind::alpine).userData.toStdString(),
              alpineWithoutKeys.toStdString());

    QString withKeys = alpineWithoutKeys;
    withKeys.replace(QStringLiteral("hashed_passwd: \"*\"\n\n"),
                     QStringLiteral("hashed_passwd: \"*\"\n") + keyBlock);
    EXPECT_EQ(VMLibrary::cloudInitDocuments(machine(), keys, Kind::alpine).userData.toStdString(),
              withKeys.toStdString());
}

TEST(CloudInitDocuments, KindFollowsTheCatalogueFamily) {
    EXPECT_EQ(CloudInitDocuments::kindFor(CloudImage::Family::alpine), Kind::alpine);
    for (const auto family : {CloudImage::Family::debian, CloudImage::Family::ubuntu,
                              CloudImage::Family::fedora, CloudImage::Family::rhel})
        EXPECT_EQ(CloudInitDocuments::kindFor(family), Kind::systemd);
    EXPECT_EQ(CloudInitDocuments::kindFor(std::nullopt), Kind::systemd);
}

TEST(CloudInitDocuments, InstanceIDTruncatesTheCreationInstant) {
    const struct {
        qint64 msecs;
        const char* seconds;
    } cases[] = {{1769850900999, "1769850900"}, {1769850900001, "1769850900"}, {-1500, "-1"}, {0, "0"}};
    for (const auto& c : cases) {
        VMConfig config = machine();
        config.created = QDateTime::fromMSecsSinceEpoch(c.msecs, Qt::UTC);
        const QString meta = VMLibrary::cloudInitDocuments(config, {}, Kind::systemd).metaData;
        EXPECT_EQ(meta, QStringLiteral("instance-id: dev-box-%1\nlocal-hostname: dev-box\n")
                            .arg(QLatin1String(c.seconds)));
    }
}

TEST(CloudInitDocuments, RefusesValuesThatWouldRewriteTheDocuments) {
    const struct {
        const char* what;
        QString id, user, mac;
    } cases[] = {
        {"id with a line break", QStringLiteral("box\nruncmd: [reboot]"), QStringLiteral("alice"), {}},
        {"id that is not a slug", QStringLiteral("Dev Box"), QStringLiteral("alice"), {}},
        {"empty id", QString(), QStringLiteral("alice"), {}},
        {"user with a command", QStringLiteral("box"), QStringLiteral("alice; reboot"), {}},
        {"user with a line break", QStringLiteral("box"), QStringLiteral("alice\n    sudo: x"), {}},
        {"empty user", QStringLiteral("box"), QString(), {}},
        {"short MAC", QStringLiteral("box"), QStringLiteral("alice"), QStringLiteral("52:54:00:0a:1b")},
        {"MAC with a quote", QStringLiteral("box"), QStringLiteral("alice"),
         QStringLiteral("52:54:00:0a:1b:9\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VMConfig config = machine();
        config.id = c.id;
        config.user = c.user;
        if (!c.mac.isNull()) config.macAddress = c.mac;
        EXPECT_THROW(VMLibrary::cloudInitDocuments(config, keys, Kind::systemd), VMError);
    }
}

TEST(CloudInitDocuments, OddKeysAreQuotedSoTheirTextSurvives) {
    const QString comment = QStringLiteral("ssh-ed25519 AAAAFake note: work #2");
    const QString twoKeys = QStringLiteral("ssh-ed25519 AAAAone a@b\nssh-rsa AAAAtwo \"c\"\\d");
    const QString userData =
        VMLibrary::cloudInitDocuments(machine(), {comment, twoKeys}, Kind::systemd).userData;
    EXPECT_TRUE(userData.contains(QStringLiteral("\n      - \"ssh-ed25519 AAAAFake note: work #2\"\n")));
    EXPECT_TRUE(userData.contains(
        QStringLiteral("\n      - \"ssh-ed25519 AAAAone a@b\\nssh-rsa AAAAtwo \\\"c\\\"\\\\d\"\n")));
    if (!haveCloudInit()) GTEST_SKIP() << "cloud-init is not installed (scripts/setup installs it)";
    EXPECT_EQ(cloudInitComplaint(userData), QString());
}

TEST(CloudInitDocuments, CloudInitAcceptsBothKinds) {
    if (!haveCloudInit()) GTEST_SKIP() << "cloud-init is not installed (scripts/setup installs it)";
    for (const Kind kind : {Kind::systemd, Kind::alpine})
        for (const QStringList& someKeys : {keys, QStringList()}) {
            SCOPED_TRACE(int(kind));
            const QString userData = VMLibrary::cloudInitDocuments(machine(), someKeys, kind).userData;
            EXPECT_EQ(cloudInitComplaint(userData), QString());
        }
    // The check is real: a broken document is refused.
    EXPECT_NE(cloudInitComplaint(QStringLiteral("#cloud-config\nusers: [\n")), QString());
}

// Valid slugs and login names that YAML reads as a boolean, null, a number or a date: written
// plain, `hostname: off` fails cloud-init's schema and its host-name modules crash in the guest.
TEST(CloudInitDocuments, NamesYAMLWouldReadAsOtherThingsAreQuotedAndReadBackAsThemselves) {
    if (!haveCloudInit()) GTEST_SKIP() << "cloud-init is not installed (scripts/setup installs it)";
    const struct {
        const char* id;
        const char* user;
        bool quoted; // whether the host name must be quoted
    } cases[] = {
        {"on", "off", true}, {"off", "on", true},    {"yes", "no", true},
        {"no", "yes", true}, {"null", "null", true}, {"true", "false", true},
        {"y", "n", true},    {"0123", "true", true}, {"0x1f", "y", true},
        {"1e5", "n", true},  {"0o17", "on", true},   {"2026-01-31", "off", true},
        {"42", "no", true},  {"nan", "nan", false},  {"dev-box", "alice", false},
    };
    TempDir temp;
    std::vector<std::unique_ptr<QProcess>> schemas;
    QStringList folders;
    for (const auto& c : cases) {
        VMConfig config = machine();
        config.id = QLatin1String(c.id);
        config.user = QLatin1String(c.user);
        const CloudInitDocuments documents = VMLibrary::cloudInitDocuments(config, keys, Kind::systemd);
        EXPECT_EQ(documents.userData.contains(QStringLiteral("\nhostname: \"%1\"\n").arg(config.id)),
                  c.quoted)
            << c.id;
        const QString folder = temp.filePath(QLatin1String(c.id));
        folders << folder;
        temp.write(QLatin1String(c.id) + QStringLiteral("/user-data"), documents.userData.toUtf8());
        temp.write(QLatin1String(c.id) + QStringLiteral("/meta-data"), documents.metaData.toUtf8());
        temp.write(QLatin1String(c.id) + QStringLiteral("/user-data.alpine"),
                   VMLibrary::cloudInitDocuments(config, {}, Kind::alpine).userData.toUtf8());
        // cloud-init starts slowly; the cases run side by side. (Both kinds write these lines alike.)
        auto schema = std::make_unique<QProcess>();
        schema->setProcessChannelMode(QProcess::MergedChannels);
        schema->setProperty("case", QLatin1String(c.id));
        schema->start(QStringLiteral("cloud-init"),
                      {QStringLiteral("schema"), QStringLiteral("--config-file"),
                       QDir(folder).filePath(QStringLiteral("user-data"))});
        schemas.push_back(std::move(schema));
    }
    for (const auto& schema : schemas) {
        SCOPED_TRACE(schema->property("case").toString().toStdString());
        ASSERT_TRUE(schema->waitForFinished(180000));
        EXPECT_EQ(schema->exitCode(), 0) << schema->readAll().toStdString();
    }

    // What a YAML reader makes of them: every value a string, equal to the text that went in.
    const QString reader = QStringLiteral(R"py(
import sys, yaml
for folder in sys.argv[1:]:
    for name in ("user-data", "user-data.alpine"):
        data = yaml.safe_load(open(folder + "/" + name))
        print(repr(data["hostname"]), repr(data["users"][0]["name"]))
    meta = yaml.safe_load(open(folder + "/meta-data"))
    print(repr(meta["local-hostname"]), repr(meta["instance-id"]))
)py");
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), reader} + folders);
    ASSERT_TRUE(python.waitForFinished(120000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAll().toStdString();
    QStringList expected;
    for (const auto& c : cases) {
        const QString names = QStringLiteral("'%1' '%2'").arg(QLatin1String(c.id), QLatin1String(c.user));
        expected << names << names
                 << QStringLiteral("'%1' '%1-%2'")
                        .arg(QLatin1String(c.id))
                        .arg(machine().created.toSecsSinceEpoch());
    }
    EXPECT_EQ(QString::fromUtf8(python.readAll()).trimmed().split(QLatin1Char('\n')), expected);
}

TEST(SeedKeys, ReadsPublicKeyFilesTrimmedInListingOrder) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path().toUtf8());
    EXPECT_EQ(VMLibrary::sshPublicKeys(), QStringList()); // no .ssh at all

    home.write(QStringLiteral(".ssh/id_ed25519.pub"), "ssh-ed25519 AAAA1 a@b\n\n\n");
    home.write(QStringLiteral(".ssh/id_rsa.pub"), " \t ssh-rsa AAAA2 a@b \r\n");
    home.write(QStringLiteral(".ssh/.hidden.pub"), "ssh-ed25519 AAAA3 hidden");
    home.write(QStringLiteral(".ssh/empty.pub"), "");
    home.write(QStringLiteral(".ssh/blank.pub"), " \n\t\n");
    home.write(QStringLiteral(".ssh/upper.PUB"), "ssh-ed25519 AAAA4 upper");
    home.write(QStringLiteral(".ssh/id_ed25519"), "-----BEGIN OPENSSH PRIVATE KEY-----");
    home.write(QStringLiteral(".ssh/latin1.pub"), "ssh-rsa AAAA5 caf\xe9");
    home.write(QStringLiteral(".ssh/known_hosts.pubx"), "x");
    QDir().mkpath(home.filePath(QStringLiteral(".ssh/folder.pub")));

    const QMap<QString, QString> wanted{
        {QStringLiteral("id_ed25519.pub"), QStringLiteral("ssh-ed25519 AAAA1 a@b")},
        {QStringLiteral("id_rsa.pub"), QStringLiteral("ssh-rsa AAAA2 a@b")},
        {QStringLiteral(".hidden.pub"), QStringLiteral("ssh-ed25519 AAAA3 hidden")}};
    QStringList expected;
    for (const QString& entry :
         QDir(home.filePath(QStringLiteral(".ssh"))).entryList(QDir::Files | QDir::Hidden, QDir::Unsorted))
        if (wanted.contains(entry)) expected << wanted.value(entry);
    EXPECT_EQ(VMLibrary::sshPublicKeys(), expected);
}

TEST(SeedISO, HoldsTheThreeDocumentsUnderTheCidataLabel) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    ScopedEnv home("HOME", temp.filePath(QStringLiteral("home")).toUtf8());
    ScopedEnv tmp("TMPDIR", temp.filePath(QStringLiteral("tmp")).toUtf8());
    QDir().mkpath(temp.filePath(QStringLiteral("tmp")));
    temp.write(QStringLiteral("home/.ssh/id.pub"), keys.front().toUtf8() + "\n");
    // An old seed is replaced, not appended to.
    const QString iso = temp.write(QStringLiteral("vms/dev-box/seed.iso"), QByteArray(4096, 'x'));

    VMConfig config = machine();
    config.image = QStringLiteral("alpine");
    VMLibrary::writeSeed(config);

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(iso).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u); // it names the user and carries the keys

    const QString pvd = xorriso({QStringLiteral("-indev"), iso, QStringLiteral("-pvd_info")});
    EXPECT_TRUE(pvd.contains(QStringLiteral("Volume Id    : cidata\n"))) << pvd.toStdString();
    const QString toc = xorriso({QStringLiteral("-indev"), iso, QStringLiteral("-toc")});
    EXPECT_TRUE(toc.contains(QStringLiteral("ISO loaded   : Joliet\n"))) << toc.toStdString();
    const QString listing =
        xorriso({QStringLiteral("-indev"), iso, QStringLiteral("-ls"), QStringLiteral("/")});
    EXPECT_TRUE(listing.endsWith(QStringLiteral("'meta-data'\n'network-config'\n'user-data'\n")))
        << listing.toStdString();

    // The documents come back byte for byte; the catalogue's "alpine" chose the Alpine kind.
    const CloudInitDocuments expected = VMLibrary::cloudInitDocuments(config, {keys.front()}, Kind::alpine);
    const QString out = temp.filePath(QStringLiteral("out"));
    QDir().mkpath(out);
    xorriso({QStringLiteral("-osirrox"), QStringLiteral("on"), QStringLiteral("-indev"), iso,
             QStringLiteral("-extract"), QStringLiteral("/"), out});
    const auto read = [&](const char* name) {
        QFile file(QDir(out).filePath(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    };
    EXPECT_EQ(read("user-data"), expected.userData.toUtf8());
    EXPECT_EQ(read("meta-data"), expected.metaData.toUtf8());
    EXPECT_EQ(read("network-config"), expected.networkConfig.toUtf8());

    // The scratch folder is gone.
    EXPECT_TRUE(QDir(temp.filePath(QStringLiteral("tmp"))).isEmpty());
}

TEST(SeedISO, FailingToolIsReportedAndLeavesNoScratchFolder) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    ScopedEnv home("HOME", temp.filePath(QStringLiteral("home")).toUtf8());
    ScopedEnv tmp("TMPDIR", temp.filePath(QStringLiteral("tmp")).toUtf8());
    QDir().mkpath(temp.filePath(QStringLiteral("tmp")));

    // The machine's folder does not exist, so xorriso cannot write the image.
    try {
        VMLibrary::writeSeed(machine(), CloudImage::Family::debian);
        FAIL() << "the seed was written";
    } catch (const VMError& error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("xorriso failed: "))) << error.what();
        EXPECT_TRUE(error.message().contains(QStringLiteral("FAILURE"))) << error.what();
        EXPECT_EQ(error.message(), error.message().trimmed());
    }
    EXPECT_TRUE(QDir(temp.filePath(QStringLiteral("tmp"))).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("vms/dev-box"))));

    // Refused before anything is made: invalid values leave no scratch folder either.
    VMConfig bad = machine();
    bad.user = QStringLiteral("x y");
    EXPECT_THROW(VMLibrary::writeSeed(bad, std::nullopt), VMError);
    EXPECT_TRUE(QDir(temp.filePath(QStringLiteral("tmp"))).isEmpty());
}

// A user without a key of their own got a machine nobody could reach ("Permission denied
// (publickey)"): Tovra then makes a key of its own, which goes into this seed and every later one,
// and every ssh we run names the keys itself (ssh reads ~/.ssh from the account's home, not HOME).
TEST(SeedKeys, TovrasOwnKeyIsMadeWhenTheUserHasNoneAndGoesBesideTheirs) {
    const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"), {QStringLiteral("/usr/bin")});
    if (ssh.isEmpty()) GTEST_SKIP() << "ssh-keygen is not installed";
    struct Case {
        const char* name;
        bool ownKeyBefore;        // Tovra's key was made by an earlier creation
        QList<const char*> files; // in the user's ~/.ssh
        bool madeNow;             // seedKeys() makes Tovra's key
        QStringList identities;   // relative to the scratch folder; "own" is Tovra's key
    };
    const Case cases[] = {
        {"no ~/.ssh at all", false, {}, true, {"own"}},
        {"only a private key", false, {"id_ed25519"}, true, {"own"}},
        {"the user's keys", false, {"id_ed25519", "id_ed25519.pub", "agent.pub"}, false,
         {"home/.ssh/id_ed25519", "home/.ssh/agent.pub"}},
        {"both", true, {"id_rsa", "id_rsa.pub"}, false, {"own", "home/.ssh/id_rsa"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        ScopedEnv home("HOME", temp.filePath(QStringLiteral("home")).toUtf8());
        ScopedEnv settings("TOVRA_CONFIG_DIR", temp.filePath(QStringLiteral("settings dir")).toUtf8());
        const QString own = temp.filePath(QStringLiteral("settings dir/ssh/id_ed25519"));
        ASSERT_EQ(GuestKeys::ownKey(), own);
        if (c.ownKeyBefore) GuestKeys::makeOwnKey();
        QStringList userKeys;
        for (const char* file : c.files) {
            const QByteArray text = QByteArray("ssh-ed25519 AAAA") + file + " user@laptop";
            temp.write(QStringLiteral("home/.ssh/") + QLatin1String(file), text + "\n");
            if (QByteArray(file).endsWith(".pub")) userKeys << QString::fromUtf8(text);
        }
        std::sort(userKeys.begin(), userKeys.end());

        QStringList seeded = VMLibrary::seedKeys();
        ASSERT_TRUE(QFileInfo::exists(own) || !(c.madeNow || c.ownKeyBefore));
        const QString ownPublic = GuestKeys::ownPublicKey();
        if (c.madeNow || c.ownKeyBefore) {
            EXPECT_TRUE(ownPublic.startsWith(QStringLiteral("ssh-ed25519 "))) << ownPublic.toStdString();
            ASSERT_FALSE(seeded.isEmpty());
            EXPECT_EQ(seeded.takeLast(), ownPublic);
            struct stat info {};
            ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(own).path()).constData(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            // A key ssh can use: its public half comes back from the private one.
            QProcess derive;
            derive.start(ssh, {QStringLiteral("-y"), QStringLiteral("-f"), own});
            ASSERT_TRUE(derive.waitForFinished(10000));
            EXPECT_EQ(QString::fromUtf8(derive.readAllStandardOutput()).trimmed().section(u' ', 0, 1),
                      ownPublic.section(u' ', 0, 1));
        } else {
            EXPECT_FALSE(QFileInfo::exists(own));
            EXPECT_TRUE(ownPublic.isEmpty());
        }
        std::sort(seeded.begin(), seeded.end());
        EXPECT_EQ(seeded, userKeys);

        QStringList expected;
        for (const QString& identity : c.identities)
            expected << (identity == u"own" ? own : temp.filePath(identity));
        QStringList identities = GuestKeys::identities();
        // Tovra's key first, the user's in listing order.
        if (!identities.isEmpty() && identities.first() == own) {
            ASSERT_EQ(expected.first(), own);
            identities.removeFirst();
            expected.removeFirst();
        }
        std::sort(identities.begin(), identities.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(identities, expected);
    }
}

TEST(SeedKeys, ASeedMadeWithoutKeysOfTheUsersAuthorisesTovrasOwn) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    ScopedEnv home("HOME", temp.filePath(QStringLiteral("home")).toUtf8());
    ScopedEnv settings("TOVRA_CONFIG_DIR", temp.filePath(QStringLiteral("settings")).toUtf8());
    QDir().mkpath(temp.filePath(QStringLiteral("vms/dev-box")));
    VMLibrary::writeSeed(machine(), CloudImage::Family::debian);
    const QString out = temp.filePath(QStringLiteral("out"));
    QDir().mkpath(out);
    xorriso({QStringLiteral("-osirrox"), QStringLiteral("on"), QStringLiteral("-indev"),
             temp.filePath(QStringLiteral("vms/dev-box/seed.iso")), QStringLiteral("-extract"), QStringLiteral("/"), out});
    QFile userData(QDir(out).filePath(QStringLiteral("user-data")));
    ASSERT_TRUE(userData.open(QIODevice::ReadOnly));
    const QString own = GuestKeys::ownPublicKey();
    ASSERT_FALSE(own.isEmpty());
    EXPECT_TRUE(QString::fromUtf8(userData.readAll()).contains(QStringLiteral("    ssh_authorized_keys:\n      - ") + own));
}
