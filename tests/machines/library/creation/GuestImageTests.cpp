// End to end with a real Debian guest: built from Debian packages by scripts/guest-image (cached
// in the folder `scripts/guest-image dir` names; a few minutes the first time), served by
// scripts/image-server through the mirror setting, made into machines through both catalogue
// formats. Booting the disk belongs to the runtime's tests; here the disk's partition table and
// size show it is the guest, grown.
#include "../support/ImageFixtures.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/creation/VMCreation.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tovra::machines;
using namespace tovra::test::images;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

const QString scripts = QStringLiteral(TOVRA_SOURCE_DIR "/scripts/");

// `sfdisk --json` of a disk image: its partition table.
QJsonObject partitionTable(const QString& disk) {
    QProcess sfdisk;
    sfdisk.start(QStringLiteral("sfdisk"), {QStringLiteral("--json"), disk});
    sfdisk.waitForFinished(60000);
    return QJsonDocument::fromJson(sfdisk.readAllStandardOutput())
        .object()
        .value("partitiontable")
        .toObject();
}

} // namespace

TEST(GuestImage, CreatesMachinesFromTheRealGuestThroughBothFormats) {
    if (::geteuid() != 0) GTEST_SKIP() << "building the guest image needs root (mmdebstrap); run as root";
    QProcess build;
    build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    build.start(scripts + "guest-image", {"build"});
    ASSERT_TRUE(build.waitForFinished(30 * 60 * 1000)) << "scripts/guest-image did not finish";
    ASSERT_EQ(build.exitCode(), 0) << "scripts/guest-image failed";
    // The script's answer is its last line; anything before it is a tool's chatter.
    const QString guest =
        QString::fromLocal8Bit(build.readAllStandardOutput()).trimmed().split('\n').last().trimmed();

    // The Debian entry downloads the xz tar, the Ubuntu entry (a QCOW2 entry) the QCOW2.
    TempDir root;
    const auto place = [&](const QString& id, const QString& file) {
        const QString path = root.filePath("www" + catalogPath(id));
        QDir().mkpath(QFileInfo(path).absolutePath());
        return QFile::link(guest + "/" + file, path);
    };
    ASSERT_TRUE(place("debian-13", "guest.tar.xz"));
    ASSERT_TRUE(place("ubuntu-24.04", "guest.qcow2"));
    QProcess server;
    tovra::test::endsWithTheTest(server);
    server.start(scripts + "image-server", {root.filePath("www")});
    ASSERT_TRUE(server.waitForReadyRead(30000)) << "scripts/image-server did not start";
    const QByteArray base = server.readLine().trimmed();

    QDir().mkpath(root.filePath("home"));
    const ScopedEnv vms("TOVRA_VMS_DIR", QFile::encodeName(root.filePath("vms")));
    const ScopedEnv home("HOME", QFile::encodeName(root.filePath("home")));
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", base);

    for (const QString& id : {QStringLiteral("debian-13"), QStringLiteral("ubuntu-24.04")}) {
        SCOPED_TRACE(id.toStdString());
        const QString name = "Guest " + id;
        Reports reports;
        const VMConfig record = awaitTask(VMLibrary::create(name, 2, 1024, 4, id, reports.callback()), kMakeLimitMs);
        const QString image = CloudImage::image(id)->name;
        const QString prepare = id == "debian-13" ? "Unpacking " + image + "…" : "Converting " + image + "…";
        EXPECT_EQ(reports.texts(), (QStringList{"Downloading " + image + "…", prepare, "Copying disk…",
                                                "Writing cloud-init seed…"}));

        const QString folder = root.filePath("vms/" + record.id);
        const QString disk = folder + "/disk.img";
        EXPECT_EQ(QFileInfo(disk).size(), qint64(4) << 30);
        EXPECT_TRUE(QFileInfo(folder + "/seed.iso").size() > 0);
        EXPECT_TRUE(QFileInfo::exists(folder + "/config.json"));
        // The copy shares or skips the base's holes: about the base's data, not 4 GiB.
        const QString cached = root.filePath("vms/images/" + id + ".raw");
        EXPECT_LE(allocatedBytes(disk), allocatedBytes(cached) + (10 << 20));

        // The guest's GPT survives the copy: an EFI system partition, then the root file system.
        const QJsonObject table = partitionTable(disk);
        EXPECT_EQ(table.value("label").toString(), "gpt");
        const QJsonArray partitions = table.value("partitions").toArray();
        ASSERT_EQ(partitions.size(), 2);
        EXPECT_EQ(partitions[0].toObject().value("type").toString(), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
        EXPECT_EQ(partitions[1].toObject().value("type").toString(), "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709");
    }
    // Both routes yield the same raw disk.
    QProcess cmp;
    cmp.start("cmp",
              {root.filePath("vms/images/debian-13.raw"), root.filePath("vms/images/ubuntu-24.04.raw")});
    ASSERT_TRUE(cmp.waitForFinished(300000));
    EXPECT_EQ(cmp.exitCode(), 0) << cmp.readAllStandardOutput().toStdString();
}
