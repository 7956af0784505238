// Snapshots and disk growth on real file systems: the host's (ext4 here), an XFS with reflink and a
// tiny tmpfs made by the test in a mount namespace of its own (root only; skipped with a reason
// elsewhere), so that shared blocks, sparse copies and a full disk are the kernel's, not a fake's.
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "machines/library/disks/DiskResize.h"
#include "machines/library/disks/SnapshotStore.h"
#include "machines/library/disks/SparseCopy.h"
#include "machines/library/records/MachineLock.h"
#include "machines/library/records/VMFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tovra::machines;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

// The qint64 type keeps products in 64 bits: 3072 * MiB is 3221225472, which a 32-bit int can't
// hold.
constexpr qint64 MiB = qint64(1) << 20;

// Returns the tool's output, errors merged in, whether or not it worked, so a caller can put it in
// its skip text. A tool that can't be started, takes over 120 seconds, crashes or exits with
// anything but 0 sets `ok` to false.
QString runTool(const QString& program, const QStringList& arguments, bool* ok) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    *ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromLocal8Bit(process.readAll());
}

// Mounts made here are this test process's alone, gone with it.
QString enterOwnMountNamespace() {
    // The static's initialiser runs once per process, so the namespace is entered by the first
    // test that needs it and later calls get the same answer. An empty string means it is ready.
    static QString problem = [] {
        if (::geteuid() != 0) return QStringLiteral("mounting a test file system needs root");
        if (::unshare(CLONE_NEWNS) != 0) return QStringLiteral("no mount namespace of our own: %1").arg(strerror(errno));
        // A new namespace starts with the propagation of the old one. Where "/" is shared, mounts
        // made here would show up on the host too unless the whole tree is made private first.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("mounts can't be made private: %1").arg(strerror(errno));
        return QString();
    }();
    return problem;
}

// A file system for one test: the host's own folder, or one made in a file and mounted.
struct FileSystem {
    // Members are destroyed after the destructor's body has run, so the file system mounted below
    // this folder is detached before TempDir's own destructor gets its turn.
    TempDir temp;
    QString root;
    QString skip; // why the test can't run here
    // Set only once a mount has succeeded, so that a skipped or failed setup doesn't make the
    // destructor unmount a folder nothing was mounted on.
    bool mounted = false;

    // Sets no skip reason, so the host case runs for any user, root or not.
    static std::unique_ptr<FileSystem> host() {
        auto fs = std::make_unique<FileSystem>();
        fs->root = fs->temp.path();
        return fs;
    }
    static std::unique_ptr<FileSystem> xfsWithReflink(qint64 bytes = 1024 * MiB) {
        auto fs = std::make_unique<FileSystem>();
        // Given a list of folders, findExecutable looks in those alone and not in PATH, which
        // often lacks the sbin folders for ordinary users.
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs"), {"/usr/sbin", "/sbin"});
        if (mkfs.isEmpty()) {
            fs->skip = QStringLiteral("mkfs.xfs is missing (xfsprogs; scripts/setup installs it)");
            return fs;
        }
        if (fs->skip = enterOwnMountNamespace(); !fs->skip.isEmpty()) return fs;
        const QString image = fs->temp.filePath(QStringLiteral("xfs.img"));
        // Opening creates the empty file that resize needs. The resize then only sets the length,
        // so a 1024 MiB image takes room in the temporary folder only as XFS writes to it.
        QFile(image).open(QIODevice::WriteOnly);
        QFile(image).resize(bytes);
        bool ok = false;
        QString out = runTool(mkfs, {"-q", "-m", "reflink=1", image}, &ok);
        if (!ok) {
            fs->skip = QStringLiteral("mkfs.xfs failed: ") + out;
            return fs;
        }
        fs->root = fs->temp.filePath(QStringLiteral("mnt"));
        QDir().mkpath(fs->root);
        // The mount tool is used here, unlike for tmpfs below, because an image in a plain file
        // first needs a loop device and `-o loop` sets one up. Its output becomes the skip reason
        // when that fails.
        out = runTool(QStringLiteral("mount"), {"-o", "loop", image, fs->root}, &ok);
        if (!ok) {
            fs->skip = QStringLiteral("this machine can't loop-mount a file system: ") + out;
            return fs;
        }
        fs->mounted = true;
        return fs;
    }
    static std::unique_ptr<FileSystem> tmpfs(qint64 bytes) {
        auto fs = std::make_unique<FileSystem>();
        if (fs->skip = enterOwnMountNamespace(); !fs->skip.isEmpty()) return fs;
        fs->root = fs->temp.filePath(QStringLiteral("mnt"));
        QDir().mkpath(fs->root);
        // The size option is a hard cap: once that many bytes are in use, writes fail with ENOSPC,
        // which is what the tests for a full disk wait for.
        const QByteArray options = "size=" + QByteArray::number(bytes);
        if (::mount("tmpfs", QFile::encodeName(fs->root).constData(), "tmpfs", 0, options.constData()) != 0) {
            fs->skip = QStringLiteral("can't mount a tmpfs: %1").arg(strerror(errno));
            return fs;
        }
        fs->mounted = true;
        return fs;
    }
    ~FileSystem() {
        // A detached mount leaves the folder tree at once, even if a file on it is still open
        // after a failed test; a plain unmount would then fail as busy.
        if (mounted) ::umount2(QFile::encodeName(root).constData(), MNT_DETACH);
    }
};

// `size` must be a multiple of 4, since whole 32-bit words are filled and bytes past the last one
// would stay uninitialized. A seed gives the same bytes on each run, and different seeds tell one
// write from another when files are compared.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// ReadWrite keeps what is already in the file, where WriteOnly alone would truncate it and lose
// the rest of the disk. The ASSERT macros leave only this helper when they fail, not the test that
// called it.
void writeAt(const QString& path, qint64 offset, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(offset));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that can't be opened reads as empty, just like an empty one. Holes read as zeros, so the
// result shows a disk's content but not whether it is sparse; the tests check that through
// allocatedBytes.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A stopped machine in `vms`: a sparse disk of `diskMiB` with `dataMiB` written in two places,
// firmware variables and its record.
struct Machine {
    VMConfig config;
    QString folder;
    QString disk() const { return QDir(folder).filePath(VMFiles::disk); }
    QString efiVars() const { return QDir(folder).filePath(VMFiles::efiVars); }

    // TOVRA_VMS_DIR must be set before this is called, because the record is saved and the folder
    // looked up through VMLibrary. The save comes first, as nothing else here makes the folder
    // that the disk and the variables are written into.
    static Machine make(qint64 diskMiB, qint64 dataMiB) {
        Machine m;
        m.config.id = QStringLiteral("box");
        m.config.name = QStringLiteral("Box");
        m.config.cpus = 1;
        m.config.memoryMB = 512;
        // Recorded as 1 whatever `diskMiB` is, so a 64 MiB disk file also counts as 1 GB and
        // growing it to 2 or more is a valid request.
        m.config.diskGB = 1;
        m.config.macAddress = QStringLiteral("52:54:00:12:34:56");
        m.config.image = QStringLiteral("debian-12");
        m.config.user = QStringLiteral("dev");
        m.config.created = QDateTime(QDate(2026, 1, 31), QTime(9, 15), Qt::UTC);
        VMLibrary::save(m.config);
        m.folder = QDir(VMLibrary::directory()).filePath(m.config.id);
        QFile disk(m.disk());
        disk.open(QIODevice::WriteOnly);
        // Sets the length without writing, which leaves the whole disk one hole until the two
        // writes below.
        disk.resize(diskMiB * MiB);
        disk.close();
        // Half the data goes to the start and half to the end. make(256, 16) writes 8 MiB at 0 and
        // 8 MiB at 248 MiB, with a 240 MiB hole between them. `dataMiB` should be even, since the
        // halving is a whole-number division.
        writeAt(m.disk(), 0, randomBytes(dataMiB / 2 * MiB, 1));
        writeAt(m.disk(), diskMiB * MiB - dataMiB / 2 * MiB, randomBytes(dataMiB / 2 * MiB, 2));
        QFile vars(m.efiVars());
        vars.open(QIODevice::WriteOnly);
        vars.write(randomBytes(64 * 1024, 3));
        return m;
    }
};

// Whether every data extent of the file is marked shared with another file.
bool allExtentsShared(const QString& path) {
    // Asks the kernel for the file's extent map, which tells a reflinked copy from one with blocks
    // of its own even though both read the same.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) return false;
    // A fiemap header is followed directly by its extents, so one buffer holds the header and room
    // for 512 of them. The vector zeroes it, which also clears the reserved fields.
    std::vector<char> buffer(sizeof(fiemap) + 512 * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Data still waiting in the page cache may have no place on disk yet; the sync flag has it
    // written out first, so that the map shows real extents.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 512;
    const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    ::close(fd);
    // A failed query or a file with no extents counts as not shared. Otherwise the loop below
    // would find nothing to object to and call an empty file shared.
    if (!ok || map->fm_mapped_extents == 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
    return true;
}

QString fileSystemName(const QString& path) {
    // Zeroed so that a failed statfs falls to the default branch and prints 0 instead of a random
    // number. The name is used only in failure messages.
    struct statfs info {};
    ::statfs(QFile::encodeName(path).constData(), &info);
    switch (info.f_type) {
    case 0xEF53: return QStringLiteral("ext4");
    case 0x58465342: return QStringLiteral("xfs");
    case 0x01021994: return QStringLiteral("tmpfs");
    default: return QString::number(qulonglong(info.f_type), 16);
    }
}

// Matches hidden folders with a hyphen in their name, such as the `.restoring-*` one a restore
// works in. It looks in the given folder alone, not below it; QDir leaves hidden entries out
// unless asked for them.
QStringList leftovers(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".*-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. The file system is made
    // when the test body calls it, so nothing is mounted while the tests are being registered.
    std::unique_ptr<FileSystem> (*make)();
    // Whether a snapshot on this file system is expected to share the disk's blocks instead of
    // copying them.
    bool instant;
};

class SnapshotsOn : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(SnapshotsOn, TakeChangeRestoreGivesTheSnapshotsBytesBack) {
    const auto fs = GetParam().make();
    if (!fs->skip.isEmpty()) GTEST_SKIP() << fs->skip.toStdString();
    // The variable must point into the test's file system before the machine is made. Being
    // declared after `fs`, it is put back before the file system is unmounted.
    ScopedEnv vms("TOVRA_VMS_DIR", QDir(fs->root).filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(256, 16);
    const QByteArray disk = readAll(m.disk());
    const QByteArray vars = readAll(m.efiVars());

    const SnapshotStore::Estimate estimate = SnapshotStore::estimate(m.config);
    EXPECT_EQ(estimate.instant, GetParam().instant) << fileSystemName(fs->root).toStdString();
    // The machine has 16 MiB of disk data and 64 KiB of variables. The bounds of 16 and 20 MiB
    // leave slack for the variables and the file system's own blocks, while counting the holes
    // would give 256 MiB or more.
    EXPECT_GE(estimate.bytes, 16 * MiB);
    EXPECT_LT(estimate.bytes, 20 * MiB) << "the disk's holes count as nothing";

    // Minus one means the callback was never called, which tells an instant snapshot from a copy
    // that reported 0 bytes done.
    qint64 lastDone = -1;
    const Snapshot taken = SnapshotStore::take(m.config, QStringLiteral(" before upgrade "),
                                               [&](qint64 done, qint64 total) {
                                                   // Progress is measured over the disk's full length,
                                                   // holes included, so it ends at 256 MiB although
                                                   // only 16 MiB are data.
                                                   EXPECT_EQ(total, 256 * MiB);
                                                   EXPECT_GE(done, lastDone);
                                                   lastDone = done;
                                               });
    EXPECT_EQ(taken.name, u"before upgrade"_qs);
    EXPECT_EQ(taken.instant, GetParam().instant);
    EXPECT_TRUE(taken.folder.endsWith(u"-before-upgrade"_qs)) << taken.folder.toStdString();
    const QString copy = QDir(m.folder).filePath(QStringLiteral("snapshots/") + taken.folder + QStringLiteral("/disk.img"));
    EXPECT_EQ(QFileInfo(copy).size(), 256 * MiB);
    if (GetParam().instant) {
        // The estimate above is at least 16 MiB on both file systems; the instant snapshot itself
        // reports 0, as it took no blocks for the data.
        EXPECT_EQ(taken.bytes, 0);
        EXPECT_EQ(lastDone, -1) << "an instant snapshot copies nothing to report";
        EXPECT_TRUE(allExtentsShared(copy)) << "the snapshot's blocks are the disk's";
    } else {
        EXPECT_EQ(lastDone, 256 * MiB);
        EXPECT_GE(taken.bytes, 16 * MiB);
        EXPECT_LT(SparseCopy::allocatedBytes(copy), 20 * MiB) << "the copy keeps the holes";
        EXPECT_FALSE(allExtentsShared(copy));
    }
    EXPECT_EQ(SnapshotStore::list(m.config), QList<Snapshot>{taken});
    EXPECT_TRUE(leftovers(QDir(m.folder).filePath(VMFiles::snapshots)).isEmpty());

    // The guest writes over data and into a hole, the firmware's variables change, the disk grows.
    writeAt(m.disk(), 4 * MiB, randomBytes(MiB, 9));
    // The first write falls in the data at 0 to 8 MiB, this one in the hole between 8 and 248 MiB.
    // The restore therefore has to give blocks back as well as put old bytes back, which the
    // allocation check further down shows.
    writeAt(m.disk(), 100 * MiB, randomBytes(MiB, 10));
    writeAt(m.efiVars(), 0, randomBytes(4096, 11));
    const VMConfig grown = DiskResize::grow(m.config, 2);
    // An ASSERT, because if the disk hadn't changed, the comparisons after the restore would prove
    // nothing.
    ASSERT_NE(readAll(m.disk()), disk);

    // The restore is handed the grown record but must return the snapshot's, and the disk has to
    // shrink back to 256 MiB to match.
    const VMConfig restored = SnapshotStore::restore(grown, taken);
    EXPECT_EQ(restored, m.config) << "the record as it was, 1 GB disk included";
    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{m.config});
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two buffers of 256 MiB, as
    // EXPECT_EQ would try to.
    EXPECT_TRUE(readAll(m.disk()) == disk) << "the disk's bytes are the snapshot's";
    EXPECT_TRUE(readAll(m.efiVars()) == vars);
    EXPECT_LT(SparseCopy::allocatedBytes(m.disk()), 20 * MiB) << "restored sparse";
    EXPECT_TRUE(leftovers(m.folder).isEmpty());
    EXPECT_TRUE(readAll(copy) == disk) << "the snapshot stays for another restore";

    SnapshotStore::remove(m.config, taken);
    EXPECT_TRUE(SnapshotStore::list(m.config).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(copy));
}

// The host case expects a real copy, so the temporary folder has to be on a file system without
// reflink, such as ext4. The case names become part of the test names, where only letters, digits
// and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, SnapshotsOn,
    testing::Values(Case{"host", [] { return FileSystem::host(); }, false},
                    Case{"xfsReflink", [] { return FileSystem::xfsWithReflink(); }, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Snapshots, ARestoreThatRunsOutOfRoomLeavesTheMachineAsItWas) {
    // 40 MiB: the machine (12 MiB of data), its snapshot (12 MiB), 6 MiB written since; a restore
    // needs another 12 MiB beside the machine's files and finds about 10.
    const auto fs = FileSystem::tmpfs(40 * MiB);
    if (!fs->skip.isEmpty()) GTEST_SKIP() << fs->skip.toStdString();
    ScopedEnv vms("TOVRA_VMS_DIR", QDir(fs->root).filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(64, 12);
    const Snapshot taken = SnapshotStore::take(m.config, QStringLiteral("clean"));
    // The write goes into the hole between 6 and 58 MiB, so it takes 6 MiB more of the tmpfs. Over
    // existing data it would take nothing, and the restore might fit.
    writeAt(m.disk(), 20 * MiB, randomBytes(6 * MiB, 21));
    const QByteArray disk = readAll(m.disk());
    const QByteArray vars = readAll(m.efiVars());
    // The record is kept as raw bytes, so a rewrite of it during the failed restore would show
    // even if it parsed to the same values.
    const QByteArray record = readAll(QDir(m.folder).filePath(VMFiles::config));

    try {
        SnapshotStore::restore(m.config, taken);
        FAIL() << "the restore fit after all; the file system is too large for this test";
    } catch (const VMError& error) {
        // These are the system's words for ENOSPC, so the error must pass the cause on and not
        // just say that the restore failed.
        EXPECT_TRUE(error.message().contains(u"No space left on device"_qs)) << error.message().toStdString();
    }
    EXPECT_TRUE(readAll(m.disk()) == disk);
    EXPECT_TRUE(readAll(m.efiVars()) == vars);
    EXPECT_EQ(readAll(QDir(m.folder).filePath(VMFiles::config)), record);
    EXPECT_TRUE(leftovers(m.folder).isEmpty()) << "the half copy is gone";
    EXPECT_EQ(SnapshotStore::list(m.config).size(), 1);
}

TEST(Snapshots, ATakeThatRunsOutOfRoomLeavesNoSnapshot) {
    // The machine's 12 MiB leave about 8 of the 20 MiB, too little for a copy of another 12.
    const auto fs = FileSystem::tmpfs(20 * MiB);
    if (!fs->skip.isEmpty()) GTEST_SKIP() << fs->skip.toStdString();
    ScopedEnv vms("TOVRA_VMS_DIR", QDir(fs->root).filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(64, 12);
    EXPECT_THROW(SnapshotStore::take(m.config, QStringLiteral("too big")), VMError);
    EXPECT_TRUE(SnapshotStore::list(m.config).isEmpty());
    EXPECT_TRUE(leftovers(QDir(m.folder).filePath(VMFiles::snapshots)).isEmpty());
}

TEST(Snapshots, EveryOperationIsRefusedWhileTheMachineRunsOrIsBusy) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(16, 2);
    // Taken before any lock is held, so that restore and delete have a real snapshot to work on
    // and can be refused only because of the lock.
    const Snapshot taken = SnapshotStore::take(m.config, QStringLiteral("first"));
    const QByteArray disk = readAll(m.disk());

    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"take", [&] { SnapshotStore::take(m.config, QStringLiteral("second")); }},
        {"restore", [&] { SnapshotStore::restore(m.config, taken); }},
        {"delete", [&] { SnapshotStore::remove(m.config, taken); }},
        {"grow", [&] { DiskResize::grow(m.config, 3); }},
    };
    // Runs the four operations under whichever lock the caller holds. Each must fail with exactly
    // these words, and afterwards the snapshot list, the disk's bytes and the recorded size must
    // be untouched, so a refusal has to come before any change.
    const auto expectRefused = [&](const QString& words) {
        for (const auto& [name, operation] : operations) {
            try {
                operation();
                ADD_FAILURE() << name << " went ahead";
            } catch (const VMError& error) {
                EXPECT_EQ(error.message(), words) << name;
            }
        }
        EXPECT_EQ(SnapshotStore::list(m.config), QList<Snapshot>{taken});
        EXPECT_TRUE(readAll(m.disk()) == disk);
        EXPECT_EQ(VMLibrary::all().value(0).diskGB, 1);
    };
    {
        // QEMU's kind of lock: a shared lock on a few bytes of an open image.
        const int qemu = ::open(QFile::encodeName(m.disk()).constData(), O_RDONLY);
        // Zeroed because the kernel refuses an open file description lock whose l_pid isn't 0.
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 100;
        lock.l_len = 1;
        // This lock belongs to the open file and not to the process, so it can stand in the way of
        // a check made in the same process. An ordinary POSIX lock would be dropped as soon as the
        // process closed any descriptor of the disk, as readAll does.
        ASSERT_EQ(::fcntl(qemu, F_OFD_SETLK, &lock), 0);
        EXPECT_TRUE(MachineLock::diskInUse(m.disk()));
        expectRefused(u"Box is running. Stop it first."_qs);
        ::close(qemu);
    }
    EXPECT_FALSE(MachineLock::diskInUse(m.disk()));
    {
        // Held by this same process, so the lock must keep out a second holder here too, not just
        // other processes. The block ends before the last removal, which then has to succeed.
        const MachineLock other(m.folder, m.config.name);
        expectRefused(u"Another operation on Box is under way."_qs);
    }
    EXPECT_NO_THROW(SnapshotStore::remove(m.config, taken));
}

// The flag says whether a problem is expected: 64 characters pass and 65 don't. A name with
// slashes is allowed, because it is the folder's name, checked below, that has to keep them out.
TEST(Snapshots, NamesAreCheckedAndTwoOfTheSameSecondBothKept) {
    for (const auto& [name, problem] : std::vector<std::pair<QString, bool>>{
             {u""_qs, true}, {u"   "_qs, true}, {QString(65, u'x'), true}, {QString(64, u'x'), false},
             {u"../../etc"_qs, false}, {u"before upgrade"_qs, false}})
        EXPECT_EQ(!SnapshotStore::nameProblem(name).isEmpty(), problem) << name.toStdString();

    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(16, 2);
    const Snapshot a = SnapshotStore::take(m.config, QStringLiteral("../../etc"));
    // Taken right after the first under the same name, so the folder can't be told apart by name
    // and second alone.
    const Snapshot b = SnapshotStore::take(m.config, QStringLiteral("../../etc"));
    EXPECT_NE(a.folder, b.folder);
    EXPECT_FALSE(a.folder.contains(u'/'));
    EXPECT_EQ(SnapshotStore::list(m.config).size(), 2);
    EXPECT_THROW(SnapshotStore::take(m.config, QString()), VMError);
    Snapshot outside = a;
    // This path leads out of the snapshots folder to a folder above it, so remove and restore must
    // both refuse it instead of deleting or reading there.
    outside.folder = QStringLiteral("../..");
    EXPECT_THROW(SnapshotStore::remove(m.config, outside), VMError);
    EXPECT_THROW(SnapshotStore::restore(m.config, outside), VMError);
}

TEST(Snapshots, GoToTheTrashWithTheirMachine) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    // The trash is at Trash/files below XDG_DATA_HOME. Without this the machine would land in the
    // trash of whoever runs the tests.
    ScopedEnv data("XDG_DATA_HOME", temp.filePath(QStringLiteral("data")).toUtf8());
    Machine m = Machine::make(16, 2);
    const Snapshot taken = SnapshotStore::take(m.config, QStringLiteral("kept"));
    VMLibrary::deleteVM(m.config.id);
    EXPECT_FALSE(QFileInfo::exists(m.folder));
    EXPECT_TRUE(QFileInfo::exists(temp.filePath(u"data/Trash/files/box/snapshots/"_qs + taken.folder + u"/disk.img"_qs)));
}

namespace {

// What a machine is made of, as far as a restore swaps it: the disk (its length and its data at
// both ends), the firmware variables and the record.
struct Files {
    qint64 diskLength = 0;
    QByteArray diskHead, diskTail, vars, record;
    bool operator==(const Files&) const = default;

    static Files of(const Machine& m) {
        Files files;
        QFile disk(m.disk());
        if (disk.open(QIODevice::ReadOnly)) {
            files.diskLength = disk.size();
            files.diskHead = disk.read(4 * MiB);
            // The offset is fixed for the 64 MiB disks used with this type: 60 to 64 MiB is where
            // their second piece of data lies. A grown disk is read at the same place and differs
            // by its length, and the middle isn't compared.
            disk.seek(60 * MiB);
            files.diskTail = disk.read(4 * MiB);
        }
        files.vars = readAll(m.efiVars());
        files.record = readAll(QDir(m.folder).filePath(VMFiles::config));
        return files;
    }
};

// Runs `operation` in a child process that is SIGKILLed the moment the operation reaches `step`
// (no destructor, no cleanup: as a kill or a power cut leaves it). True when it died there.
bool killedAt(const QString& step, const std::function<void()>& operation) {
    // The child gets its own copy of the memory, so the hook set there never reaches the parent,
    // while its changes to files stay for the parent to look at. It leaves by _exit, which skips
    // the destructors and exit handlers it shares with the test, TempDir's among them.
    const pid_t child = ::fork();
    if (child == 0) {
        SnapshotStore::setStepHookForTesting([step](const QString& reached) {
            if (reached == step) ::kill(::getpid(), SIGKILL);
        });
        try {
            operation();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An operation that ends without reaching the step exits with 0, and one that throws exits
    // with 3; both give false. Any SIGKILL counts, including one sent by the operation's own
    // callback.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The hidden folders and files an operation works in, anywhere in the machine's folder.
QStringList hidden(const Machine& m) {
    QStringList found = QDir(m.folder).entryList({QStringLiteral(".*")},
                                                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& entry :
         QDir(QDir(m.folder).filePath(VMFiles::snapshots))
             .entryList({QStringLiteral(".*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        found << QStringLiteral("snapshots/") + entry;
    // The lock file stays between operations, so it isn't a leftover.
    found.removeAll(QStringLiteral(".lock"));
    return found;
}

using Kind = SnapshotStore::Recovery::Kind;

struct KillCase {
    // Must be the exact text the store passes to its step hook; with any other the child isn't
    // killed there and the test stops at its first assertion.
    const char* step;
    Kind recovery;  // what the next operation reports
    bool snapshots; // whether the machine is then as its snapshot was (else as before the restore)
};

class RestoreKilledOn : public testing::TestWithParam<std::tuple<Case, KillCase>> {};

} // namespace

// A restore killed at each of its seams, then the next operation: the machine is wholly the
// snapshot's or wholly as it was (never a snapshot's disk under a later record), the console or
// the command says which, and no hidden copy is left.
TEST_P(RestoreKilledOn, TheNextOperationFinishesOrUndoesIt) {
    const auto& [fsCase, kill] = GetParam();
    const auto fs = fsCase.make();
    if (!fs->skip.isEmpty()) GTEST_SKIP() << fs->skip.toStdString();
    ScopedEnv vms("TOVRA_VMS_DIR", QDir(fs->root).filePath(QStringLiteral("vms")).toUtf8());
    // 8 MiB of data puts 4 MiB at each end, just the parts that Files reads.
    Machine m = Machine::make(64, 8);
    const Snapshot taken = SnapshotStore::take(m.config, QStringLiteral("clean"));
    const Files snapshotFiles = Files::of(m);
    writeAt(m.disk(), 0, randomBytes(MiB, 31));
    writeAt(m.efiVars(), 0, randomBytes(4096, 32));
    // Makes the two outcomes differ in each part: the snapshot has a 64 MiB disk recorded as 1 GB,
    // the later state a 6 GiB disk recorded as 6 GB, and the variables and the disk's first MiB
    // differ too.
    const VMConfig grown = DiskResize::grow(m.config, 6);
    const Files before = Files::of(m);
    ASSERT_NE(before, snapshotFiles);

    ASSERT_TRUE(killedAt(QLatin1String(kill.step), [&] { SnapshotStore::restore(grown, taken); }))
        << "the restore never reached " << kill.step;
    // Given the grown record, as a caller would that read it before the kill; the record in force
    // afterwards is the one in the result.
    const SnapshotStore::Recovery recovery = SnapshotStore::recover(grown);
    EXPECT_EQ(recovery.kind, kill.recovery);
    EXPECT_EQ(Files::of(m), kill.snapshots ? snapshotFiles : before)
        << (Files::of(m) == before          ? "as before"
            : Files::of(m) == snapshotFiles ? "as the snapshot"
                                            : "mixed");
    EXPECT_EQ(hidden(m), QStringList());
    // Nothing is reported in two cases: when the kill came before the swap had begun and when the
    // restore was already complete.
    if (kill.recovery == Kind::none) {
        EXPECT_TRUE(recovery.text.isEmpty());
    } else {
        // An ASSERT, as the next line dereferences the record.
        ASSERT_TRUE(recovery.record);
        EXPECT_EQ(*recovery.record, m.config) << "the record in force comes back";
        EXPECT_TRUE(recovery.text.contains(u"“clean”"_qs)) << recovery.text.toStdString();
        EXPECT_TRUE(recovery.text.contains(u"finished"_qs)) << recovery.text.toStdString();
    }
    EXPECT_EQ(SnapshotStore::list(m.config).size(), 1) << "the snapshot stays";
    EXPECT_EQ(SnapshotStore::recover(grown).kind, Kind::none) << "once is enough";
}

// Two file systems times seven steps give 14 tests. A kill at "copied" costs only the copy and
// leaves the machine as before. From "journal" on the next operation finishes the restore, and at
// "done" the snapshot's files are in place with nothing left to do.
INSTANTIATE_TEST_SUITE_P(
    Steps, RestoreKilledOn,
    testing::Combine(testing::Values(Case{"host", [] { return FileSystem::host(); }, false},
                                     Case{"xfsReflink", [] { return FileSystem::xfsWithReflink(); }, true}),
                     testing::Values(KillCase{"copied", Kind::none, false},
                                     KillCase{"journal", Kind::finished, true},
                                     KillCase{"swap disk.img", Kind::finished, true},
                                     KillCase{"swap efi-vars", Kind::finished, true},
                                     KillCase{"swap config.json", Kind::finished, true},
                                     KillCase{"swapped", Kind::finished, true},
                                     KillCase{"done", Kind::none, true})),
    [](const testing::TestParamInfo<std::tuple<Case, KillCase>>& info) {
        // Turns the step into a valid test name: "swap disk.img" on the host becomes
        // host_swap_disk_img. The cast matters because isalnum is undefined for negative values.
        std::string step = std::get<1>(info.param).step;
        std::replace_if(
            step.begin(), step.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
            '_');
        return std::string(std::get<0>(info.param).name) + "_" + step;
    });

// Whatever comes next does it: another restore, a resize, a start's check; and when the restore
// cannot be carried through (a copy it needs is gone) it is undone instead.
TEST(Snapshots, ARestoreKilledMidSwapIsFinishedByTheNextOperationOrUndoneWhenItCannotBe) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(64, 8);
    const Snapshot taken = SnapshotStore::take(m.config, QStringLiteral("clean"));
    const Files snapshotFiles = Files::of(m);
    writeAt(m.efiVars(), 0, randomBytes(4096, 41));
    const VMConfig grown = DiskResize::grow(m.config, 6);
    const Files before = Files::of(m);

    // The next operation is a resize asked for on the record the window still shows: it grows the
    // snapshot's record, not the one the cut-short restore was leaving.
    ASSERT_TRUE(killedAt(QStringLiteral("swap config.json"), [&] { SnapshotStore::restore(grown, taken); }));
    // The caller's record still says 6 GB. The restore is finished first, which brings back 1 GB,
    // and only then does the disk grow to 8.
    const VMConfig regrown = DiskResize::grow(grown, 8);
    EXPECT_EQ(regrown.diskGB, 8);
    EXPECT_EQ(regrown.cpus, m.config.cpus);
    // The variables were rewritten after the snapshot, so having its bytes back shows that the
    // restore was finished and not undone.
    EXPECT_TRUE(readAll(m.efiVars()) == snapshotFiles.vars) << "the snapshot's variable store";
    EXPECT_EQ(QFileInfo(m.disk()).size(), qint64(8) << 30);
    EXPECT_EQ(hidden(m), QStringList());

    // Back to `before`, killed after the disk was swapped, and the copy of the record lost.
    SnapshotStore::restore(regrown, taken);
    const Files snapshotAgain = Files::of(m);
    EXPECT_EQ(snapshotAgain, snapshotFiles);
    // The same seed and the same size as before produce the same files again, so `before` can also
    // serve as the expected state for this second round.
    writeAt(m.efiVars(), 0, randomBytes(4096, 41));
    const VMConfig again = DiskResize::grow(m.config, 6);
    EXPECT_EQ(Files::of(m), before);
    ASSERT_TRUE(killedAt(QStringLiteral("swap efi-vars"), [&] { SnapshotStore::restore(again, taken); }));
    const QStringList scratch =
        QDir(m.folder).entryList({QStringLiteral(".restoring-*")}, QDir::Dirs | QDir::Hidden);
    // An ASSERT, since first() needs an entry to be there.
    ASSERT_EQ(scratch.size(), 1);
    ASSERT_TRUE(QFile::remove(QDir(m.folder).filePath(scratch.first() + QStringLiteral("/config.json"))));
    const SnapshotStore::Recovery recovery = SnapshotStore::recover(again);
    EXPECT_EQ(recovery.kind, Kind::undone);
    EXPECT_TRUE(recovery.text.contains(u"undone"_qs)) << recovery.text.toStdString();
    EXPECT_EQ(Files::of(m), before) << "the disk swapped back under its record";
    EXPECT_EQ(hidden(m), QStringList());

    // A journal that cannot be read is said, and nothing is touched.
    QFile journal(QDir(m.folder).filePath(VMFiles::restoreJournal));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    // This parses as JSON, but its scratch folder lies outside the machine's, so recover must
    // throw instead of following it.
    journal.write("{\"scratch\": \"../elsewhere\"}");
    journal.close();
    EXPECT_THROW(SnapshotStore::recover(again), VMError);
    EXPECT_EQ(Files::of(m), before);
}

// A take killed while it copies or before its folder is in place leaves no snapshot and, after the
// next operation, nothing hidden; one stopped (Ctrl+C, a cancel) removes its copy at once.
TEST(Snapshots, ATakeCutShortLeavesNoSnapshotAndNoHiddenCopy) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(64, 8);
    const Files files = Files::of(m);
    const auto take = [&] { SnapshotStore::take(m.config, QStringLiteral("cut")); };
    // Dies from its own progress callback and not from the step hook, once some bytes have been
    // copied, so that a partly written copy is left.
    const auto killedMidCopy = [&] {
        SnapshotStore::take(m.config, QStringLiteral("cut"), [](qint64 done, qint64) {
            if (done > 0) ::kill(::getpid(), SIGKILL);
        });
    };
    for (const QString& step : {QStringLiteral("mid-copy"), QStringLiteral("copied")}) {
        ASSERT_TRUE(killedAt(step, step == u"mid-copy" ? std::function<void()>(killedMidCopy) : take))
            << step.toStdString();
        EXPECT_FALSE(hidden(m).isEmpty()) << "a kill leaves its copy for the next operation";
        EXPECT_TRUE(SnapshotStore::list(m.config).isEmpty());
        // The hidden copy is removed, yet nothing is reported: a take cut short hasn't changed the
        // machine.
        EXPECT_EQ(SnapshotStore::recover(m.config).kind, Kind::none);
        EXPECT_EQ(hidden(m), QStringList()) << step.toStdString();
    }
    // By this step the snapshot is in place, so the kill loses nothing. It is also the one
    // snapshot that the loop below restores from and counts.
    ASSERT_TRUE(killedAt(QStringLiteral("taken"), take));
    EXPECT_EQ(SnapshotStore::list(m.config).size(), 1);
    EXPECT_EQ(hidden(m), QStringList());

    for (const char* operation : {"take", "restore"}) {
        int asked = 0;
        // Asks to stop at the first chance. The count shows that the operation did ask, since a
        // VMError alone could have had another cause.
        const SparseCopy::Stop stop = [&] {
            ++asked;
            return true;
        };
        // One side has to be a string_view for the text to be compared; two C strings would be
        // compared by address.
        if (operation == std::string_view("take"))
            EXPECT_THROW(SnapshotStore::take(m.config, QStringLiteral("stopped"), {}, stop), VMError);
        else
            EXPECT_THROW(SnapshotStore::restore(m.config, SnapshotStore::list(m.config).first(), {}, stop),
                         VMError);
        EXPECT_GT(asked, 0) << operation;
        EXPECT_EQ(hidden(m), QStringList()) << operation << ": the copy is gone at once";
        EXPECT_EQ(SnapshotStore::list(m.config).size(), 1);
        EXPECT_EQ(Files::of(m), files);
    }
}

TEST(DiskResize, GrowsSparselyAndRecordsTheSize) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(1024, 8);
    const qint64 used = SparseCopy::allocatedBytes(m.disk());

    const DiskResize::Plan plan = DiskResize::plan(m.config, 3);
    EXPECT_EQ(plan.currentBytes, 1024 * MiB);
    EXPECT_EQ(plan.newBytes, 3072 * MiB);
    EXPECT_EQ(plan.usedBytes, used);
    EXPECT_GT(plan.freeBytes, 0);
    // The 8 MiB are the data written at the two ends, so the statement goes by the blocks taken
    // and not by the disk's 1 GiB length.
    EXPECT_TRUE(DiskResize::spaceStatement(plan).startsWith(u"The disk takes 8 MiB now and may come to take up to "_qs))
        << DiskResize::spaceStatement(plan).toStdString();
    // Setting the free space to 1 MiB by hand brings the warning out however much room the host
    // has.
    DiskResize::Plan tight = plan;
    tight.freeBytes = MiB;
    EXPECT_TRUE(DiskResize::spaceStatement(tight).endsWith(u"writes fail once the free space runs out."_qs));

    const VMConfig grown = DiskResize::grow(m.config, 3);
    EXPECT_EQ(grown.diskGB, 3);
    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{grown});
    EXPECT_EQ(QFileInfo(m.disk()).size(), 3072 * MiB);
    EXPECT_EQ(SparseCopy::allocatedBytes(m.disk()), used) << "growing adds a hole, not data";

    // The same size is refused just like a smaller one, and the upper limit is tried at one past
    // the maximum.
    for (const auto& [size, words] : std::vector<std::pair<int, QString>>{
             {3, u"The new size must be larger than 3 GiB: a disk can only grow."_qs},
             {2, u"The new size must be larger than 3 GiB: a disk can only grow."_qs},
             {DiskResize::maximumGB + 1, u"The new size must be at most 65536 GiB."_qs}}) {
        try {
            DiskResize::grow(grown, size);
            ADD_FAILURE() << size << " GB went ahead";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), words);
        }
    }
    EXPECT_EQ(QFileInfo(m.disk()).size(), 3072 * MiB);
}

// The record a resize saves is the one on disk under the machine's lock, not the copy its caller read
// earlier: a forward kept meanwhile stays, a size already grown past the request refuses it.
TEST(DiskResize, GrowsFromTheRecordOnDiskNotTheCallersCopy) {
    TempDir temp;
    ScopedEnv vms("TOVRA_VMS_DIR", temp.filePath(QStringLiteral("vms")).toUtf8());
    Machine m = Machine::make(1024, 2);
    VMConfig meanwhile = m.config;
    meanwhile.cpus = 4;
    meanwhile.forwards = {{80, 18080}};
    VMLibrary::save(meanwhile);

    // `m.config` still says 1 CPU and no forwards. Saving a changed copy of it would undo what was
    // stored meanwhile, so 4 CPUs in the result show that the stored record was used.
    const VMConfig grown = DiskResize::grow(m.config, 2);
    EXPECT_EQ(grown.cpus, 4);
    EXPECT_EQ(grown.forwards, meanwhile.forwards);
    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{grown});

    VMConfig larger = grown;
    larger.diskGB = 5;
    VMLibrary::save(larger);
    try {
        // 3 is more than the 2 in the caller's record but less than the 5 on disk, so only a check
        // against the stored record refuses it, and the message names 5.
        DiskResize::grow(grown, 3);
        ADD_FAILURE() << "a resize to less than the recorded size went ahead";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), u"The new size must be larger than 5 GiB: a disk can only grow."_qs);
    }
    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{larger});
    {
        const MachineLock operation(m.folder, m.config.name);
        try {
            // 6 is a valid size after 5, so the lock is the only reason left to refuse.
            DiskResize::grow(larger, 6);
            ADD_FAILURE() << "a resize during another operation went ahead";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), MachineLock::underWayText(u"Box"_qs));
        }
    }
}
