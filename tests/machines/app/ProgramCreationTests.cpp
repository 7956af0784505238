// TovraMachines as a process while it makes a machine: SIGTERM at each stage of the creation ends
// the program as a normal quit does and leaves nothing behind, so the same name can be made again.
#include "../library/support/ImageFixtures.h"
#include "../library/support/ImageServer.h"
#include "AwaitTask.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/library/images/CloudImage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using tovra::test::ImageServer;
using tovra::test::images::serveImage;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

const QString program = QStringLiteral(TOVRA_BINARY_DIR "/bin/TovraMachines");
// The cache paths further down spell this name out again (alma-10.part, alma-10.raw,
// alma-10.digest), so a change here has to be made there too.
const QString image = QStringLiteral("alma-10");

// Hidden entries are included because the lock and the scratch folders start with a dot, and
// sorting by name lets callers compare against a fixed list. A missing folder gives an empty list,
// so polling before the program has created something is harmless.
QStringList entries(const QString& folder, const QStringList& filters = {}) {
    return QDir(folder).entryList(
        filters, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// 192 MiB of data in a 1 GiB disk: long enough to convert and copy that each stage can be caught.
QString makeImage(const TempDir& root) {
    const QString raw = root.filePath(QStringLiteral("base.raw"));
    QFile file(raw);
    if (!file.open(QIODevice::WriteOnly)) return {};
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The fixed seed gives the same bytes on each run. Random data also keeps qemu-img from
    // finding zero blocks to skip, which would shorten the work.
    QRandomGenerator generator(7);
    for (int i = 0; i < 192; ++i) {
        // fillRange counts 32-bit words, not bytes: 1048576 / 4 = 262144 words fill one block.
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block);
    }
    // Growing the file from 192 MiB to 1 GiB adds a tail that reads as zeros, so the disk is large
    // while the qcow2 file to serve stays close to the size of the data.
    file.resize(qint64(1) << 30);
    // Closing flushes what QFile still buffers; qemu-img reads the file by its path and could
    // otherwise miss the end of the data.
    file.close();
    const QString qcow2 = root.filePath(QStringLiteral("base.qcow2"));
    if (QProcess::execute(QStringLiteral("qemu-img"), {"convert", "-f", "raw", "-O", "qcow2", raw, qcow2}) !=
        0)
        return {};
    return qcow2;
}

// One row of the table the test loops over: the two flags decide how the sandbox and server are
// set up, and the predicate is polled while the program runs.
struct Stage {
    const char* name;
    bool stalledDownload; // the server sends half the image, then nothing
    bool cached;          // the base image is already in the cache
    // Whether the program is in this stage now, from what it has on disk.
    std::function<bool(const QString& vms, const QString& tmp)> reached;
};

// Scratch folders carry a varying suffix, so each one matching the prefix is searched for the
// pattern.
bool anyInScratch(const QString& vms, const QString& pattern) {
    for (const QString& scratch : entries(vms + QStringLiteral("/images"), {QStringLiteral(".unpack-*")}))
        if (!entries(vms + QStringLiteral("/images/") + scratch, {pattern}).isEmpty()) return true;
    return false;
}

} // namespace

TEST(ProgramCreation, SignalAtEachStageOfACreationLeavesNothingAndTheNameCanBeMadeAgain) {
    if (QStandardPaths::findExecutable(QStringLiteral("qemu-img")).isEmpty())
        GTEST_SKIP() << "qemu-img is missing";
    TempDir root;
    const QString qcow2 = makeImage(root);
    ASSERT_FALSE(qcow2.isEmpty());
    QFile served(qcow2);
    ASSERT_TRUE(served.open(QIODevice::ReadOnly));
    const QByteArray body = served.readAll();
    const QString raw = root.filePath(QStringLiteral("base.raw"));

    const Stage stages[] = {
        {"download", true, false,
         [](const QString& vms, const QString&) {
             return QFileInfo(vms + QStringLiteral("/images/alma-10.part")).size() > 0;
         }},
        {"convert", false, false,
         [](const QString& vms, const QString&) { return anyInScratch(vms, QStringLiteral("disk.raw")); }},
        {"copy", false, true,
         [](const QString& vms, const QString&) {
             return QFile::exists(vms + QStringLiteral("/t-tovra/disk.img"));
         }},
        {"seed", false, true,
         [](const QString&, const QString& tmp) {
             return !entries(tmp, {QStringLiteral("tovra-seed-*")}).isEmpty();
         }},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        TempDir sandbox;
        for (const char* folder : {"home", "config", "vms/images", "state", "data", "tmp"})
            QDir().mkpath(sandbox.filePath(QString::fromLatin1(folder)));
        sandbox.write(QStringLiteral("config/settings.json"), R"({"vmNetwork": "isolated"})");
        const QString vms = sandbox.filePath(QStringLiteral("vms"));
        const QString tmp = sandbox.filePath(QStringLiteral("tmp"));
        if (stage.cached) {
            ASSERT_TRUE(QFile::copy(raw, vms + QStringLiteral("/images/alma-10.raw")));
            // Checked when it arrived: the digest beside it says so.
            QFile digest(vms + QStringLiteral("/images/alma-10.digest"));
            ASSERT_TRUE(digest.open(QIODevice::WriteOnly));
            digest.write(R"({"digest": "sha256:00"})");
        }

        ImageServer server;
        ImageServer::Route route;
        route.stall = stage.stalledDownload;
        serveImage(server, image, body, route);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), sandbox.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("TOVRA_CONFIG_DIR"), sandbox.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("TOVRA_VMS_DIR"), vms);
        environment.insert(QStringLiteral("XDG_STATE_HOME"), sandbox.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), sandbox.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("TMPDIR"), tmp);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("TOVRA_IMAGE_MIRROR"), server.base());
        environment.insert(QStringLiteral("TOVRA_MACHINES_TEST"),
                           sandbox.filePath(QStringLiteral("check.log")));
        environment.insert(QStringLiteral("TOVRA_MACHINES_IMAGE"), image);

        QProcess check;
        check.setProcessEnvironment(environment);
        tovra::test::endsWithTheTest(check);
        check.start(program, {});
        ASSERT_TRUE(check.waitForStarted(10000));
        // Watched closely, and frozen the moment the stage shows, so that the signal lands in it.
        bool reached = false;
        for (int wait = 0; wait < 120000 && check.state() == QProcess::Running; ++wait) {
            QCoreApplication::processEvents();
            if (stage.reached(vms, tmp)) {
                ::kill(pid_t(check.processId()), SIGSTOP);
                reached = true;
                break;
            }
            QThread::usleep(500);
        }
        ASSERT_TRUE(reached) << "the stage never showed";
        ::kill(pid_t(check.processId()), SIGTERM);
        ::kill(pid_t(check.processId()), SIGCONT);
        ASSERT_TRUE(QTest::qWaitFor([&] { return check.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(check.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().constData();

        // Only what a finished preparation would keep: the lock, the cache (complete with its digest,
        // or absent), or the download cut short as its resumable part and the part's record.
        EXPECT_EQ(entries(vms), (QStringList{QStringLiteral(".lock"), QStringLiteral("images")}));
        const QStringList cached = entries(vms + QStringLiteral("/images"));
        EXPECT_TRUE(cached.isEmpty() ||
                    cached == (QStringList{QStringLiteral("alma-10.digest"), QStringLiteral("alma-10.raw")}) ||
                    cached == (QStringList{QStringLiteral("alma-10.part"), QStringLiteral("alma-10.part.json")}))
            << cached.join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(entries(tmp, {QStringLiteral("tovra-*")}), QStringList{});

        // The name is free: the same machine is made in the same folder.
        serveImage(server, image, body);
        const ScopedEnv vmsEnv("TOVRA_VMS_DIR", QFile::encodeName(vms));
        const ScopedEnv homeEnv("HOME", QFile::encodeName(sandbox.filePath(QStringLiteral("home"))));
        const ScopedEnv tmpEnv("TMPDIR", QFile::encodeName(tmp));
        const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
        const tovra::machines::VMLibrary::Progress ignored = [](const QString&, std::optional<double>) {};
        const auto made = tovra::test::awaitTask(tovra::machines::VMLibrary::create(
            QStringLiteral("t-tovra"), 1, 512, 2, image, ignored, QStringLiteral("ada")));
        EXPECT_EQ(made.id, QStringLiteral("t-tovra"));
    }
}
