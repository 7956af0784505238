/*
 * Runs VMLibrary against real folders: TOVRA_VMS_DIR points it into a temporary directory, save()
 * writes a machine's config.json in a folder named by its id, all() reads the folders back, and
 * deleteVM() moves one to the trash. The environment is read when the library is called, so a test
 * sets its variables before the first call. Tests of deletion also redirect the data and home
 * folders, which decide where the trash lies. Two further tests check slug() and
 * randomMACAddress(), which need no folder.
 */
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "shared/core/Config.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tovra::machines;
using tovra::test::ScopedCwd;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

VMConfig record(const QString& id, const QDateTime& created) {
    return VMConfig{id,
                    id.toUpper(),
                    1,
                    1024,
                    10,
                    QStringLiteral("02:00:00:00:00:01"),
                    QStringLiteral("alpine"),
                    QStringLiteral("bob"),
                    created,
                    {}};
}

// Whole seconds from 2026-01-31T09:15:00Z, so at(2) is 09:15:02. The stored form keeps no
// fraction, and a record with one would not equal itself after a save and a read.
QDateTime at(int seconds) {
    return QDateTime::fromSecsSinceEpoch(1769850900 + seconds, Qt::UTC);
}

} // namespace

TEST(VMLibraryDirectory, UsesTheEnvironmentAsGivenElseTheSettingsFolder) {
    TempDir temp;
    {
        ScopedEnv vms("TOVRA_VMS_DIR", "relative/vms");
        EXPECT_EQ(VMLibrary::directory(), QStringLiteral("relative/vms"));
        // Relative: records land below the working directory.
        const ScopedCwd cwd(temp.path());
        // The relative path is resolved when the record is written, after the change of working
        // directory, so it ends up in the temporary directory.
        VMLibrary::save(record(QStringLiteral("a"), at(0)));
        EXPECT_TRUE(QFileInfo::exists(temp.filePath(QStringLiteral("relative/vms/a/config.json"))));
    }
    ScopedEnv unset("TOVRA_VMS_DIR", std::nullopt);
    ScopedEnv config("TOVRA_CONFIG_DIR", temp.filePath(QStringLiteral("settings")).toUtf8());
    EXPECT_EQ(VMLibrary::directory(), QDir(tovra::Config::directory()).filePath(QStringLiteral("vms")));
}

TEST(VMLibraryAll, MissingOrEmptyFolderListsNothing) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("absent")).toUtf8());
    EXPECT_TRUE(VMLibrary::all().isEmpty());
    QDir().mkpath(VMLibrary::directory());
    EXPECT_TRUE(VMLibrary::all().isEmpty());
}

TEST(VMLibraryAll, SkipsEverythingThatIsNotAWholeRecord) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.path().toUtf8());
    VMLibrary::save(record(QStringLiteral("good"), at(0)));
    const QByteArray good = record(QStringLiteral("x"), at(0)).toJSON();

    QDir().mkpath(temp.filePath(QStringLiteral("images")));
    temp.write(QStringLiteral("images/debian-13.raw"), "raw");
    temp.write(QStringLiteral(".lock"), "");
    QDir().mkpath(temp.filePath(QStringLiteral("no-record")));
    temp.write(QStringLiteral("no-record/disk.img"), "disk");
    temp.write(QStringLiteral("bad-bytes/config.json"), "\xff\xfe\x00garbage");
    temp.write(QStringLiteral("not-json/config.json"), "{\"id\": ");
    temp.write(QStringLiteral("missing-key/config.json"),
               QByteArray(good).replace("\"user\": \"bob\"", "\"x\": 1"));
    temp.write(QStringLiteral("fraction/config.json"), QByteArray(good).replace(":00Z", ":00.5Z"));
    temp.write(QStringLiteral("string-cpus/config.json"),
               QByteArray(good).replace("\"cpus\": 1", "\"cpus\": \"1\""));
    // Here config.json exists but is a folder, so looking for the name alone is not enough.
    QDir().mkpath(temp.filePath(QStringLiteral("folder-record/config.json")));
    temp.write(QStringLiteral("plain-file"), good);

    const QList<VMConfig> configs = VMLibrary::all();
    ASSERT_EQ(configs.size(), 1);
    EXPECT_EQ(configs.front().id, QStringLiteral("good"));
}

// A copied folder still says the original's id: listed, two rows would drive one machine, and
// deleting the copy would trash the original.
TEST(VMLibraryAll, SkipsARecordWhoseIdIsNotItsFolderName) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.path().toUtf8());
    VMLibrary::save(record(QStringLiteral("box"), at(0)));
    // The copies carry at(1) while the original has at(0), so the final comparison also shows
    // which of them was listed.
    const QByteArray json = record(QStringLiteral("box"), at(1)).toJSON();
    temp.write(QStringLiteral("box-copy/config.json"), json);
    // Differs from the id in case only, so the names must match exactly. This needs a file system
    // that tells Box from box; otherwise the write would replace the original record.
    temp.write(QStringLiteral("Box/config.json"), json);
    temp.write(QStringLiteral("other/config.json"), record(QStringLiteral("../box"), at(2)).toJSON());

    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{record(QStringLiteral("box"), at(0))});
}

TEST(VMLibraryAll, SortsByCreationKeepingListingOrderForEqualTimes) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.path().toUtf8());
    for (const char* id : {"t2-a", "t2-b", "t2-c", "t2-d", "t2-e"})
        VMLibrary::save(record(QLatin1String(id), at(2)));
    VMLibrary::save(record(QStringLiteral("t3"), at(3)));
    VMLibrary::save(record(QStringLiteral("t1"), at(1)));

    // The ties come back in whatever order the file system lists them, not sorted by name.
    QStringList expected{QStringLiteral("t1")};
    // Reads the same unsorted listing to learn the order of the ties. A sort that is not stable
    // could shuffle the five records made at at(2) and fail here.
    for (const QString& entry :
         QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted))
        if (entry.startsWith(QLatin1String("t2"))) expected << entry;
    expected << QStringLiteral("t3");

    QStringList ids;
    for (const VMConfig& config : VMLibrary::all())
        ids << config.id;
    EXPECT_EQ(ids, expected);
}

TEST(VMLibrarySave, WritesTheRecordAndReplacesItWhole) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("deep/er/vms")).toUtf8());
    VMConfig config = record(QStringLiteral("box"), at(0));
    VMLibrary::save(config);
    // The name shrinks from BOX to N, so the second text is two bytes shorter. Writing over the
    // old file without truncating it would leave two stray bytes at the end.
    config.name = QStringLiteral("N");
    VMLibrary::save(config);

    const QString folder = temp.filePath(QStringLiteral("deep/er/vms/box"));
    // The machine's folder is its owner's alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits, so these must be
    // clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    QFile file(QDir(folder).filePath(QStringLiteral("config.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), config.toJSON());
    // Nothing but the record: no temporary file left beside it.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.json")});
    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{config});
}

TEST(VMLibrarySave, ReportsFolderErrorsAndRefusesIdsThatLeaveTheFolder) {
    TempDir temp;
    temp.write(QStringLiteral("file"), "not a folder");
    {
        ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("file")).toUtf8());
        try {
            VMLibrary::save(record(QStringLiteral("box"), at(0)));
            FAIL() << "saved below a file";
        } catch (const VMError& error) {
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("Couldn't create the folder")))
                << error.what();
        }
    }
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    // Joined to the VMs folder, the empty id and "." name that folder itself, ".." its parent,
    // "../escape" a sibling, and "a/b" a folder two levels down.
    for (const char* id : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(VMLibrary::save(record(QLatin1String(id), at(0))), VMError);
    }
    // These are the places "../escape" and ".." would have reached from the vms folder.
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("escape"))));
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("config.json"))));
}

TEST(VMLibraryDelete, MovesTheFolderToTheTrashEvenWhenTheDataFolderIsNew) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    // The data folder does not exist yet: Qt would otherwise "trash" into the working directory.
    ScopedEnv data("XDG_DATA_HOME", temp.filePath(QStringLiteral("data")).toUtf8());
    // Qt trashes into the home trash only for folders on the home folder's file system.
    ScopedEnv home("HOME", temp.filePath(QStringLiteral("home")).toUtf8());
    QDir().mkpath(temp.filePath(QStringLiteral("home")));
    QDir().mkpath(temp.filePath(QStringLiteral("cwd")));
    const ScopedCwd cwd(temp.filePath(QStringLiteral("cwd")));

    VMLibrary::save(record(QStringLiteral("old-box"), at(0)));
    temp.write(QStringLiteral("vms/old-box/disk.img"), "the disk");
    VMLibrary::deleteVM(QStringLiteral("old-box"));

    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("vms/old-box"))));
    EXPECT_TRUE(QDir(temp.filePath(QStringLiteral("cwd"))).isEmpty());
    // The desktop trash layout keeps the content under files and a .trashinfo of the same name
    // under info; the latter holds the original path, which restoring needs.
    QFile disk(temp.filePath(QStringLiteral("data/Trash/files/old-box/disk.img")));
    ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
    EXPECT_EQ(disk.readAll(), QByteArray("the disk"));
    EXPECT_TRUE(QFileInfo::exists(temp.filePath(QStringLiteral("data/Trash/info/old-box.trashinfo"))));
    EXPECT_TRUE(VMLibrary::all().isEmpty());
}

TEST(VMLibraryDelete, FailsWithoutTouchingAnything) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    ScopedEnv data("XDG_DATA_HOME", temp.filePath(QStringLiteral("data")).toUtf8());
    ScopedEnv home("HOME", temp.filePath(QStringLiteral("home")).toUtf8());
    QDir().mkpath(temp.filePath(QStringLiteral("home")));
    VMLibrary::save(record(QStringLiteral("keep"), at(0)));

    // "missing" has no folder. The others do lead to existing ones: ".." to the parent, and
    // "../vms" and the empty id to the VMs folder itself, so a check for existence alone would
    // trash that folder with its machines.
    for (const char* id : {"missing", "..", "../vms", ""}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(VMLibrary::deleteVM(QLatin1String(id)), VMError);
    }
    EXPECT_EQ(VMLibrary::all().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("data/Trash/files/vms"))));
}

// The table fixes the rule: lower case, one hyphen for each run of separators, none at the ends,
// and "vm" when nothing is left. In "--a--b--" the outer hyphens go and the inner pair shrinks to
// one, giving "a-b", while "!!!" leaves nothing and gives "vm".
TEST(VMLibrarySlug, KeepsLettersAndNumbersOfEveryScript) {
    const struct {
        QString name;
        QString slug;
    } cases[] = {
        {QStringLiteral("My Test VM!"), QStringLiteral("my-test-vm")},
        {QStringLiteral("Dev_Box 2"), QStringLiteral("dev-box-2")},
        {QStringLiteral("Café"), QStringLiteral("café")},
        {QStringLiteral("!!!"), QStringLiteral("vm")},
        {QStringLiteral("   "), QStringLiteral("vm")},
        {QString(), QStringLiteral("vm")},
        {QStringLiteral("--a--b--"), QStringLiteral("a-b")},
        {QStringLiteral("ÀÉÎÕÜ Ñandú"), QStringLiteral("àéîõü-ñandú")},
        // Decomposed accents stay with their letter instead of becoming separators.
        {QStringLiteral("Cafe\u0301 Noir"), QStringLiteral("cafe\u0301-noir")},
        // Full lower-casing: İ becomes i + combining dot, still one letter.
        {QStringLiteral("İstanbul"), QStringLiteral("i\u0307stanbul")},
        {QStringLiteral("東京 サーバー１"), QStringLiteral("東京-サーバー１")},
        {QStringLiteral("ΑΘΗΝΑ"), QStringLiteral("αθηνα")},
        {QStringLiteral("web🚀server"), QStringLiteral("web-server")},
        {QStringLiteral("𝐀𝐁 v²"), QStringLiteral("𝐀𝐁-v²")}, // letters and numbers beyond the BMP
        {QStringLiteral("a\tb\nc/d.e"), QStringLiteral("a-b-c-d-e")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString slug = VMLibrary::slug(c.name);
        EXPECT_EQ(slug, c.slug);
        EXPECT_FALSE(slug.startsWith(QLatin1Char('-')) || slug.endsWith(QLatin1Char('-')) ||
                     slug.contains(QLatin1String("--")));
        // A slug must pass through unchanged. In the Istanbul case the combining dot therefore has
        // to survive a second pass too.
        EXPECT_EQ(VMLibrary::slug(slug), slug);
    }
}

TEST(VMLibraryMAC, IsRandomLocallyAdministeredUnicast) {
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"));
    QSet<QString> seen;
    quint64 ones = 0, zeros = 0;
    for (int i = 0; i < 500; ++i) {
        const QString mac = VMLibrary::randomMACAddress();
        ASSERT_TRUE(form.match(mac).hasMatch()) << mac.toStdString();
        bool ok = false;
        // Works on a copy because remove() edits in place. Six octets make 48 bits, with the first
        // octet on top, so the shift by 40 leaves just that one.
        const quint64 bits = QString(mac).remove(QLatin1Char(':')).toULongLong(&ok, 16);
        ASSERT_TRUE(ok);
        const quint64 first = bits >> 40;
        // In the first octet bit 0x02 marks a locally administered address and bit 0x01 a
        // multicast one. 0x52 is 01010010 in binary and passes both checks; 0x53 fails the second.
        EXPECT_EQ(first & 0x02, 0x02u) << mac.toStdString();
        EXPECT_EQ(first & 0x01, 0x00u) << mac.toStdString();
        // ones gathers the bits seen set, zeros those seen clear. ~bits also sets the 16 bits
        // above the address, which the mask below removes.
        ones |= bits;
        zeros |= ~bits;
        seen.insert(mac);
    }
    EXPECT_EQ(seen.size(), 500);
    // Each of the 46 free bits took both values at least once.
    const quint64 freeBits = 0xFFFFFFFFFFFFull & ~(quint64(0x03) << 40);
    // The mask leaves out the two fixed bits: 0x02 is never clear and 0x01 never set, so they
    // cannot take both values.
    EXPECT_EQ(ones & freeBits, freeBits);
    EXPECT_EQ(zeros & freeBits, freeBits);
}

// A new machine of a deleted one's name gets a new host key under the same alias: the old entry
// must go with the machine, hashed or not, and only that one.
TEST(VMLibraryDelete, ForgetsTheMachinesHostKeyAndNoOther) {
    if (QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")).isEmpty()) GTEST_SKIP() << "no ssh-keygen";
    // All three entries share one key, so only the alias can tell them apart.
    const QByteArray key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ7siFjrj0Q/P5CYFdbqkSlvaSJ/Ca/HObNF3QJyWUgT";
    for (const bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "plain");
        TempDir temp;
        ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms folder")).toUtf8());
        ScopedEnv data("XDG_DATA_HOME", temp.filePath(QStringLiteral("data")).toUtf8());
        ScopedEnv home("HOME", temp.filePath(QStringLiteral("home")).toUtf8());
        QDir().mkpath(temp.filePath(QStringLiteral("home")));
        VMLibrary::save(record(QStringLiteral("alpha"), at(0)));
        const QString hosts = temp.filePath(QStringLiteral("vms folder/known_hosts"));
        // tovra-alphabet starts with tovra-alpha, so removing by prefix would take it too.
        temp.write(QStringLiteral("vms folder/known_hosts"),
                   "tovra-alpha " + key + "\ntovra-alphabet " + key + "\ntovra-beta " + key + "\n");
        if (hashed) {
            // ssh-keygen -H hides the host names behind salted hashes, so a plain text search for
            // the alias finds nothing. It also leaves the previous file as known_hosts.old.
            ASSERT_EQ(QProcess::execute(QStringLiteral("ssh-keygen"), {QStringLiteral("-H"), QStringLiteral("-f"), hosts}), 0);
        }

        VMLibrary::deleteVM(QStringLiteral("alpha"));
        // Asks ssh-keygen itself, since -F finds hashed entries as well. A lookup counts only when
        // it both succeeds and prints an entry.
        const auto known = [&](const char* alias) {
            QProcess find;
            find.setStandardInputFile(QProcess::nullDevice());
            find.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-F"), QString::fromLatin1(alias), QStringLiteral("-f"), hosts});
            find.waitForFinished();
            return find.exitCode() == 0 && !find.readAllStandardOutput().trimmed().isEmpty();
        };
        EXPECT_FALSE(known("tovra-alpha"));
        EXPECT_TRUE(known("tovra-alphabet"));
        EXPECT_TRUE(known("tovra-beta"));
        // ssh-keygen leaves such a copy when it rewrites the file, and the copy would still hold
        // the deleted machine's key.
        EXPECT_FALSE(QFileInfo::exists(hosts + QStringLiteral(".old")));
    }
}
