#include "../support/ImageFixtures.h"
#include "../support/ImageServer.h"
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/base/VMError.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/library/images/DownloadPart.h"
#include "machines/library/records/VMFiles.h"

#include <QDateTime>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <unistd.h>

using namespace tovra::machines;
using namespace tovra::test::images;
using tovra::test::ImageServer;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

const QString ubuntu = QStringLiteral("ubuntu-24.04");

// A VMs folder whose cache already holds the Ubuntu entry's base image (4 MiB, mostly holes),
// an empty home (no SSH keys) and a mirror server for entries that are not cached.
class CreateVMTest : public ::testing::Test {
protected:
    CreateVMTest()
        : m_vms("TOVRA_VMS_DIR", QFile::encodeName(m_root.filePath("vms"))),
          m_home("HOME", QFile::encodeName(m_root.filePath("home"))),
          m_tmp("TMPDIR", QFile::encodeName(m_root.filePath("tmp"))),
          m_mirror("TOVRA_IMAGE_MIRROR", m_server.base().toUtf8()) {
        QDir().mkpath(m_root.filePath("tmp"));
        QDir().mkpath(m_root.filePath("home"));
        QDir().mkpath(m_root.filePath("vms/images"));
        base = makeRaw(m_root.filePath("vms/images/ubuntu-24.04.raw"));
        // Checked when it arrived: the digest beside it says so.
        QFile digest(m_root.filePath("vms/images/ubuntu-24.04.digest"));
        if (digest.open(QIODevice::WriteOnly)) digest.write(R"({"digest": "sha256:00"})");
    }

    QString folder(const QString& id) const { return m_root.filePath("vms/" + id); }

    VMConfig create(const QString& name, int diskGB, Reports& reports, const QString& image = ubuntu) {
        return tovra::test::awaitTask(VMLibrary::create(name, 2, 2048, diskGB, image, reports.callback()));
    }

    QString failure(const QString& name, const QString& image = ubuntu) {
        Reports reports;
        try {
            create(name, 1, reports, image);
        } catch (const std::exception& error) {
            return QString::fromStdString(error.what());
        }
        return QStringLiteral("(no error)");
    }

    TempDir m_root;
    ImageServer m_server;
    ScopedEnv m_vms;
    ScopedEnv m_home;
    ScopedEnv m_tmp;
    ScopedEnv m_mirror;
    RecordedPauses m_pauses;
    QString base;
};

} // namespace

TEST_F(CreateVMTest, FromACachedImageMakesASparseDiskTheSeedAndTheRecord) {
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    Reports reports;
    const VMConfig record = create("Dev Box", 1, reports);

    EXPECT_EQ(reports.items(),
              (QList<Report>{{"Copying disk…", std::nullopt}, {"Writing cloud-init seed…", std::nullopt}}));
    EXPECT_EQ(record.id, "dev-box");
    EXPECT_EQ(record.name, "Dev Box");
    EXPECT_EQ(record.cpus, 2);
    EXPECT_EQ(record.memoryMB, 2048);
    EXPECT_EQ(record.diskGB, 1);
    EXPECT_EQ(record.image, ubuntu);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$").match(record.macAddress).hasMatch());
    EXPECT_EQ(record.user, record.user.toLower());
    EXPECT_FALSE(record.user.isEmpty());
    EXPECT_GE(record.created, before);
    EXPECT_LE(record.created, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(VMLibrary::all(), QList<VMConfig>{record});

    const QString disk = folder("dev-box") + "/disk.img";
    EXPECT_EQ(QFileInfo(disk).size(), qint64(1) << 30);
    EXPECT_EQ(readHead(disk, 4 << 20), readAll(base));
    // 320 KiB of data: the copy and the growth add no blocks beyond it.
    EXPECT_LE(allocatedBytes(disk), allocatedBytes(base) + (64 << 10));
    EXPECT_TRUE(QFileInfo(folder("dev-box") + "/seed.iso").size() > 0);
    EXPECT_EQ(readAll(base).size(), 4 << 20); // the cache stays as it was
    // Other local users can read neither the disk nor the seed, which names the user and keys.
    EXPECT_EQ(mode(folder("dev-box")), 0700);
    EXPECT_EQ(mode(disk), 0600);
    EXPECT_EQ(mode(folder("dev-box") + "/seed.iso"), 0600);

    // A second machine gets its own address.
    EXPECT_NE(create("Other", 1, reports).macAddress, record.macAddress);
}

TEST_F(CreateVMTest, FromAnUncachedImageReportsTheDownloadFirst) {
    ASSERT_EQ(makeQCOW2(base, m_root.filePath("alma.qcow2")), "");
    serveImage(m_server, "alma-10", readAll(m_root.filePath("alma.qcow2")));

    Reports reports;
    create("Alma", 1, reports, "alma-10");
    EXPECT_EQ(reports.texts(), (QStringList{"Downloading AlmaLinux 10…", "Converting AlmaLinux 10…",
                                            "Copying disk…", "Writing cloud-init seed…"}));
    EXPECT_EQ(readHead(folder("alma") + "/disk.img", 4 << 20), readAll(base));
}

TEST_F(CreateVMTest, DiskSmallerThanTheBaseKeepsTheBaseSize) {
    // A 2 GiB base (sparse), asked for 1 GiB.
    QFile(base).resize(qint64(2) << 30);
    Reports reports;
    const VMConfig record = create("Small", 1, reports);
    EXPECT_EQ(record.diskGB, 1);
    EXPECT_EQ(QFileInfo(folder("small") + "/disk.img").size(), qint64(2) << 30);
    EXPECT_EQ(VMLibrary::all().value(0).diskGB, 1);
}

TEST_F(CreateVMTest, RefusalsNameTheProblem) {
    Reports reports;
    create("My VM", 1, reports);
    EXPECT_EQ(failure("my vm"), "A VM called “my-vm” already exists");
    // Nothing of the first machine changed.
    EXPECT_EQ(VMLibrary::all().size(), 1);
    EXPECT_EQ(VMLibrary::all().value(0).name, "My VM");

    EXPECT_EQ(failure("x", "windows-11"), "Unknown image windows-11");
    EXPECT_FALSE(QFileInfo::exists(folder("x")));

    // Any entry at the path counts, a dangling link too.
    QFile::link(m_root.filePath("nowhere"), folder("linked"));
    EXPECT_EQ(failure("Linked"), "A VM called “linked” already exists");
}

TEST_F(CreateVMTest, FailedDownloadCreatesNothingButTheImagesFolder) {
    m_server.serve(sumsOf("alma-10").url.path(), {200, sumsFile("alma-10", "image")});
    EXPECT_EQ(failure("Alma", "alma-10"), "Download failed: HTTP 404");
    EXPECT_EQ(entries(m_root.filePath("vms")), QStringList{"images"});
}

// A failure after the machine's folder was made takes the folder with it: the name stays free.
TEST_F(CreateVMTest, SeedFailureRemovesTheFolderAndLeavesTheNameFree) {
    // Once the folder exists, a folder where the seed image belongs makes xorriso fail.
    const auto progress = [this](const QString& status, std::optional<double>) {
        if (status == "Copying disk…") QDir().mkpath(folder("broken-seed") + "/seed.iso");
    };
    try {
        tovra::test::awaitTask(VMLibrary::create("Broken Seed", 2, 2048, 1, ubuntu, progress));
        ADD_FAILURE() << "created";
    } catch (const VMError& error) {
        EXPECT_TRUE(error.message().startsWith("xorriso failed: ")) << error.what();
    }
    EXPECT_FALSE(QFileInfo::exists(folder("broken-seed")));
    EXPECT_TRUE(VMLibrary::all().isEmpty());
    Reports reports;
    EXPECT_EQ(create("Broken Seed", 1, reports).id, "broken-seed");
}

// A creation cancelled at each of its stages ends with the cancellation's message and leaves
// nothing of its own: no machine folder, no scratch folder, no cache entry half made. Only the
// image's download stays, as its part, and the next creation resumes it; the same name is then
// created as if nothing had happened.
TEST_F(CreateVMTest, CancelledAtAnyStageLeavesOnlyTheDownloadToResume) {
    ASSERT_EQ(makeQCOW2(base, m_root.filePath("alma.qcow2")), "");
    const QByteArray qcow2 = readAll(m_root.filePath("alma.qcow2"));
    const struct {
        const char* stage;      // the report on which the cancel comes
        const char* image;
        bool stalledDownload;   // the server sends half the image and then nothing
    } cases[] = {
        {"Downloading AlmaLinux 10…", "alma-10", true},
        {"Converting AlmaLinux 10…", "alma-10", false},
        {"Copying disk…", "ubuntu-24.04", false},
        {"Writing cloud-init seed…", "ubuntu-24.04", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        ImageServer::Route route;
        route.stall = c.stalledDownload;
        route.etag = "\"alma-10-1\""; // a part may be resumed only where the server names its file
        serveImage(m_server, "alma-10", qcow2, route);
        auto cancellation = std::make_shared<Cancellation>();
        const QString stage = QString::fromUtf8(c.stage);
        // The stalled download never ends by itself: the cancel comes a moment after it began,
        // mid-transfer (Qt reports no fraction for a transfer that stops this early).
        const auto progress = [cancellation, stage, download = c.stalledDownload](const QString& status,
                                                                                  std::optional<double>) {
            if (status != stage) return;
            if (download)
                QTimer::singleShot(300, qApp, [cancellation] { cancellation->cancel(); });
            else
                cancellation->cancel();
        };
        try {
            tovra::test::awaitTask(VMLibrary::create("Half", 2, 2048, 1, QString::fromLatin1(c.image), progress,
                                                     QStringLiteral("ada"), cancellation),
                                   30000);
            ADD_FAILURE() << "created";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), Cancellation::message());
        }
        EXPECT_TRUE(cancellation->isCancelled());
        EXPECT_EQ(entries(m_root.filePath("vms")), QStringList{"images"});
        // The download of the first rows stays, whole after the second.
        EXPECT_EQ(entries(m_root.filePath("vms/images")),
                  (QStringList{"alma-10.part", "alma-10.part.json", "ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
        EXPECT_EQ(entries(m_root.filePath("tmp")), QStringList{});
    }
    ImageServer::Route route;
    route.etag = "\"alma-10-1\"";
    serveImage(m_server, "alma-10", qcow2, route);
    Reports reports;
    EXPECT_EQ(create("Half", 1, reports, "alma-10").id, "half");
    // Taken up where each stopped: the cut half, then the whole part, of which nothing was left to ask.
    const QList<QByteArray> ranges = m_server.ranges(catalogPath("alma-10"));
    ASSERT_EQ(ranges.size(), 3);
    EXPECT_EQ(ranges[0], QByteArray());
    EXPECT_TRUE(ranges[1].startsWith("bytes=") && ranges[1] != "bytes=0-") << ranges[1].toStdString();
    EXPECT_EQ(ranges[2], "bytes=" + QByteArray::number(qcow2.size()) + "-");
    EXPECT_FALSE(entries(m_root.filePath("vms/images")).contains("alma-10.part"));
}

// What a crash leaves is removed at the next start, and only that: a machine folder without the
// creation's marker (a finished machine, or one the user made) stays whatever it holds.
TEST_F(CreateVMTest, LeftoversOfACrashedRunAreRemovedAndNothingElse) {
    Reports reports;
    create("Kept", 1, reports);
    QDir().mkpath(folder("images/.unpack-0A1B2C3D-0000-0000-0000-000000000000/unpacked"));
    QFile(folder("images/.unpack-0A1B2C3D-0000-0000-0000-000000000000/tovra-dl-X")).open(QIODevice::WriteOnly);
    QFile(folder("images/tovra-dl-Y")).open(QIODevice::WriteOnly);
    QDir().mkpath(folder("half-made"));
    QFile(folder("half-made/.creating")).open(QIODevice::WriteOnly);
    QFile(folder("half-made/disk.img")).open(QIODevice::WriteOnly);
    QDir().mkpath(folder("users-own"));
    QFile(folder("users-own/disk.img")).open(QIODevice::WriteOnly);
    // A marker by that name that is no file of ours does not count either.
    QDir().mkpath(folder("odd/.creating"));

    // Partial downloads: those untouched for a week go with their records, as does a week-old
    // record whose part is gone; a recent part stays, and so does an old one a download holds.
    const auto write = [&](const QString& name, const QDateTime& modified) {
        QFile file(folder("images/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("half");
        file.flush(); // else closing writes it, and stamps the file with the present
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    };
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString name : {"debian-13.part", "debian-13.part.json", "fedora.part.json"})
        write(name, now.addDays(-8));
    write("alma-10.part", now.addDays(-6));
    write("alma-10.part.json", now.addDays(-8));
    DownloadPart held(folder("images"), "rocky-10", QCryptographicHash::Sha256);
    held.open(QUrl("http://127.0.0.1:1/rocky.qcow2"), "sha256:00");
    write("rocky-10.part", now.addDays(-30));

    const QStringList removed = VMLibrary::removeLeftovers();
    EXPECT_EQ(removed.size(), 6) << removed.join(", ").toStdString();
    for (const QString name : {"debian-13.part", "debian-13.part.json", "fedora.part.json"})
        EXPECT_TRUE(removed.contains(folder("images/" + name))) << name.toStdString();
    EXPECT_EQ(entries(m_root.filePath("vms")), (QStringList{"images", "kept", "odd", "users-own"}));
    EXPECT_EQ(entries(m_root.filePath("vms/images")),
              (QStringList{"alma-10.part", "alma-10.part.json", "rocky-10.part", "rocky-10.part.json",
                           "ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
    EXPECT_TRUE(QFileInfo::exists(folder("users-own/disk.img")));
    EXPECT_EQ(VMLibrary::all().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(folder("kept/.creating"))); // a finished creation drops its marker
}

// The xorriso first on PATH is not the one that builds the seed.
TEST_F(CreateVMTest, SeedToolComesFromItsAbsolutePath) {
    const QString bin = m_root.filePath("bin");
    QDir().mkpath(bin);
    QFile tool(bin + "/xorriso");
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\necho 'the wrong xorriso' >&2\nexit 1\n");
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const ScopedEnv path("PATH", QFile::encodeName(bin) + ":" + qgetenv("PATH"));

    Reports reports;
    create("Seeded", 1, reports);
    EXPECT_GT(QFileInfo(folder("seeded") + "/seed.iso").size(), 0);
}

// A login name the guest can't take is refused before the image is fetched or a folder made.
TEST_F(CreateVMTest, UnusableUserNameFailsBeforeDownloadingOrCopying) {
    ASSERT_EQ(makeQCOW2(base, m_root.filePath("alma.qcow2")), "");
    serveImage(m_server, "alma-10", readAll(m_root.filePath("alma.qcow2")));
    for (const QString& user : {QString("Bad User"), QString("root;reboot"), QString("1st"), QString()}) {
        SCOPED_TRACE(user.toStdString());
        Reports reports;
        try {
            tovra::test::awaitTask(
                VMLibrary::create("Alma", 2, 2048, 1, "alma-10", reports.callback(), user));
            ADD_FAILURE() << "created";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(),
                      QStringLiteral("The user name “%1” can't be used in the guest").arg(user));
        }
        EXPECT_TRUE(reports.items().isEmpty());
    }
    EXPECT_EQ(m_server.requests(catalogPath("alma-10")), 0);
    EXPECT_EQ(entries(m_root.filePath("vms")), QStringList{"images"});
    EXPECT_EQ(entries(m_root.filePath("vms/images")),
              (QStringList{"ubuntu-24.04.digest", "ubuntu-24.04.raw"}));

    // The same name works once it is one the guest can take.
    Reports reports;
    EXPECT_EQ(
        tovra::test::awaitTask(VMLibrary::create("Alma", 2, 2048, 1, "alma-10", reports.callback(), "on"))
            .user,
        "on");
}
