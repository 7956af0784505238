#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/records/VMFolderLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovra::machines;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

// The second copy of the program, played by this very binary: with TOVRA_LOCK_PROBE set it does
// what the machines program's start does with the lock, before any test or Qt application starts.
//   "hold":   acquire(), print "held" or "refused", then keep the lock until standard input closes.
const bool lockProbe = [] {
    const char* mode = std::getenv("TOVRA_LOCK_PROBE");
    if (!mode) return false;
    int argc = 1;
    char name[] = "lock-probe";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const bool held = VMFolderLock::acquire();
    std::fputs(held ? "held\n" : "refused\n", stdout);
    std::fflush(stdout);
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    std::_Exit(0);
}();

// Runs this binary as a probe on `folder` and waits for it.
struct Probe {
    QProcess process;
    Probe(const QString& folder, const char* mode) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TOVRA_VMS_DIR"), folder);
        env.insert(QStringLiteral("TOVRA_LOCK_PROBE"), QLatin1String(mode));
        process.setProcessEnvironment(env);
        process.start(QCoreApplication::applicationFilePath(), {});
    }
    ~Probe() {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000)) process.kill();
    }
    bool finish() {
        process.closeWriteChannel();
        return QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, 20000);
    }
};

} // namespace

TEST(VMFolderLock, SecondProcessIsRefusedUntilTheFirstEnds) {
    ASSERT_FALSE(lockProbe);
    TempDir temp;
    const QString folder = temp.filePath(QStringLiteral("new/vms"));
    ScopedEnv vms("TOVRA_VMS_DIR", folder.toUtf8());

    {
        Probe first(folder, "hold");
        ASSERT_TRUE(first.process.waitForReadyRead(20000));
        ASSERT_EQ(first.process.readLine(), QByteArray("held\n"));
        // The probe made the folder and an empty lock file only its owner may read.
        const QFileInfo lock(folder + QStringLiteral("/.lock"));
        ASSERT_TRUE(lock.exists());
        EXPECT_EQ(lock.size(), 0);
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(lock.filePath()).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        EXPECT_FALSE(VMFolderLock::acquire());
        EXPECT_TRUE(first.finish());
    }
    // The system drops the lock with its process; this process now gets it, and keeps it.
    EXPECT_TRUE(VMFolderLock::acquire());
    EXPECT_TRUE(VMFolderLock::acquire());
    Probe second(folder, "hold");
    ASSERT_TRUE(second.process.waitForReadyRead(20000));
    EXPECT_EQ(second.process.readLine(), QByteArray("refused\n"));
}

TEST(VMFolderLock, UnopenableLockFileLetsTheCopyRun) {
    TempDir temp;
    // ".lock" is a folder: it cannot be opened for writing, and the copy runs without a lock.
    QDir().mkpath(temp.filePath(QStringLiteral(".lock")));
    ScopedEnv vms("TOVRA_VMS_DIR", temp.path().toUtf8());
    EXPECT_TRUE(VMFolderLock::acquire());
}

namespace {

mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

// Machines' folders hold disks and keys. A new VMs folder and its missing parents are private, and
// at start folders an earlier version (or the user) made with the usual permissions are tightened;
// links and other users' folders are left alone.
TEST(VMFolderLock, StartMakesTheVMsFolderAndItsMachinesPrivate) {
    TempDir temp;
    {
        const QString folder = temp.filePath(QStringLiteral("fresh/parent/vms"));
        ScopedEnv vms("TOVRA_VMS_DIR", folder.toUtf8());
        EXPECT_TRUE(VMFolderLock::acquire());
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(temp.filePath(QStringLiteral("fresh/parent"))), 0700u);
    }

    const QString folder = temp.filePath(QStringLiteral("old"));
    const QString outside = temp.filePath(QStringLiteral("outside"));
    for (const QString& path :
         {folder, folder + "/dev-box", folder + "/images", folder + "/theirs", outside}) {
        ASSERT_TRUE(QDir().mkpath(path));
        ::chmod(QFile::encodeName(path).constData(), 0755);
    }
    ::chmod(QFile::encodeName(folder + "/images").constData(), 02775);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(folder + "/link").constData()),
        0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(folder + "/theirs").constData(), 65534, 65534), 0);
    }

    ScopedEnv vms("TOVRA_VMS_DIR", folder.toUtf8());
    EXPECT_TRUE(VMFolderLock::acquire());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/dev-box"), 0700u);
    EXPECT_EQ(modeOf(folder + "/images"), 02700u) << "only group and others lose their permissions";
    EXPECT_EQ(modeOf(outside), 0755u) << "a link's target is not ours to change";
    if (root) {
        EXPECT_EQ(modeOf(folder + "/theirs"), 0755u) << "another user's folder";
    }
}
