/*
 * Runs VMLibrary::baseImage against a local image server and checks the path it returns, the
 * progress it reports and what it leaves on disk. The fixture redirects the images folder, the
 * temporary folder and the mirror address through environment variables, so a test touches only
 * its own TempDir. A test builds an image or archive, serves it under the entry's catalogue path,
 * awaits the preparation, then compares the cached raw disk with its source and lists both folders
 * for leftovers. The route has to be served before the preparation starts, because the preparation
 * sends the request.
 */
#include "TempDir.h"
#include "machines/library/BaseImageCache.h"
#include "machines/library/NetworkError.h"
#include "machines/library/VMError.h"
#include "support/ImageFixtures.h"
#include "support/ImageServer.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <chrono>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace tovra::machines;
using namespace tovra::test::images;
using tovra::test::ImageServer;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

const QString ubuntu = QStringLiteral("ubuntu-24.04");
const QString debian = QStringLiteral("debian-13");

// A VMs folder, a temporary folder of its own (where nothing may land) and a mirror server;
// download retries record their pauses instead of waiting them out.
class BaseImageTest : public ::testing::Test {
protected:
    BaseImageTest()
        : m_vms("TOVRA_VMS_DIR", QFile::encodeName(m_root.filePath("vms"))),
          m_tmp("TMPDIR", QFile::encodeName(m_root.filePath("tmp"))),
          m_mirror("TOVRA_IMAGE_MIRROR", m_server.base().toUtf8()) {
        // Only the temporary folder is made here. The images folder is left for the preparation to
        // create, so the 0700 checks look at a mode the preparation chose.
        QDir().mkpath(m_root.filePath("tmp"));
        raw = makeRaw(m_root.filePath("src/disk.raw"));
    }

    QString images() const { return m_root.filePath("vms/images"); }
    QStringList leftInTmp() const { return entries(m_root.filePath("tmp")); }
    QString file(const QString& name) const { return m_root.filePath(name); }

    // Blocks until the task ends and lets its exception through to the caller. The id must be a
    // catalogue entry, since the lookup's result is dereferenced at once.
    QString prepare(const QString& id, Reports& reports) {
        return tovra::test::awaitTask(VMLibrary::baseImage(*CloudImage::image(id), reports.callback()));
    }

    // The error text of a failing preparation.
    QString failure(const QString& id) {
        Reports reports;
        try {
            prepare(id, reports);
        } catch (const std::exception& error) {
            return QString::fromStdString(error.what());
        }
        // A marker instead of an empty text, so that a preparation which wrongly succeeds can't be
        // confused with an error that has no message.
        return QStringLiteral("(no error)");
    }

    // The order of these members matters: they are built from top to bottom, and the three
    // ScopedEnv values below are computed from m_root and m_server. On the way out the variables
    // are restored before the server and the folder go away.
    TempDir m_root;
    ImageServer m_server;
    ScopedEnv m_vms;
    ScopedEnv m_tmp;
    ScopedEnv m_mirror;
    RecordedPauses m_pauses;
    QString raw;
};

// A scratch name: the prefix, then an upper-case UUID.
bool scratchName(const QString& name, const QString& prefix) {
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    // The pattern is anchored at both ends and applied to what follows the prefix, so a name with
    // anything after the UUID is refused.
    return name.startsWith(prefix) && uuid.match(name.mid(prefix.size())).hasMatch();
}

} // namespace

TEST_F(BaseImageTest, QCOW2EntryReportsDownloadThenConversionAndCachesTheRawDisk) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    m_server.serve(catalogPath(ubuntu), {200, readAll(file("ubuntu.qcow2"))});
    const QString cache = images() + "/ubuntu-24.04.raw";
    EXPECT_FALSE(CloudImage::image(ubuntu)->isCached());

    // The cache name must not appear before the conversion has ended; the download lands in a
    // scratch folder of the images folder, not in the temporary folder.
    QList<bool> cacheSeenDuringConversion;
    // These lists are filled from inside the progress callback, the only moment at which the test
    // can see the folders while the preparation is still running.
    QStringList scratchDuringDownload, downloadDuringDownload, tmpDuringDownload;
    Reports reports;
    auto record = reports.callback();
    // Looks at the disk first and then passes the report on to the recorder. The first download
    // report has no fraction and is skipped, as the scratch folder need not exist yet. The scratch
    // lists keep the latest look, while tmpDuringDownload adds up, so a file seen in the temporary
    // folder at any fraction still fails the test.
    const auto progress = [&](const QString& status, std::optional<double> fraction) {
        if (status.startsWith("Converting")) cacheSeenDuringConversion << QFileInfo::exists(cache);
        if (status.startsWith("Downloading") && fraction) {
            scratchDuringDownload = entries(images());
            if (scratchDuringDownload.size() == 1)
                downloadDuringDownload = entries(images() + "/" + scratchDuringDownload.front());
            tmpDuringDownload += leftInTmp();
        }
        record(status, fraction);
    };
    EXPECT_EQ(tovra::test::awaitTask(VMLibrary::baseImage(*CloudImage::image(ubuntu), progress)), cache);

    const QList<Report> items = reports.items();
    // Four is the least that can satisfy the checks below: the download without a fraction, one
    // download fraction, the conversion at 0 and the conversion at 1.
    ASSERT_GE(items.size(), 4);
    const QString downloading = "Downloading Ubuntu 24.04 LTS…";
    const QString converting = "Converting Ubuntu 24.04 LTS…";
    EXPECT_EQ(items[0], Report(downloading, std::nullopt));
    // Walks over the download fractions and leaves i on the first report with another text. With
    // fractions 0.5 and 1.0 the loop ends at i = 3, which must then be the conversion's opening
    // report.
    qsizetype i = 1;
    double last = 0;
    for (; i < items.size() && items[i].first == downloading; ++i) {
        ASSERT_TRUE(items[i].second.has_value());
        EXPECT_GE(*items[i].second, last);
        last = *items[i].second;
    }
    EXPECT_GT(i, 1) << "no download fraction";
    EXPECT_DOUBLE_EQ(last, 1.0);
    ASSERT_LT(i, items.size());
    EXPECT_EQ(items[i], Report(converting, 0.0));
    // The conversion counts from 0 again, so the lower bound has to be reset; the download left it
    // at 1.0.
    last = 0;
    for (++i; i < items.size(); ++i) {
        EXPECT_EQ(items[i].first, converting);
        ASSERT_TRUE(items[i].second.has_value());
        EXPECT_GE(*items[i].second, last);
        last = *items[i].second;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    // Sampled at each conversion report, the closing 1.0 included, so the disk may take its final
    // name only after the last report.
    EXPECT_FALSE(cacheSeenDuringConversion.contains(true));
    ASSERT_EQ(scratchDuringDownload.size(), 1) << scratchDuringDownload.join(' ').toStdString();
    EXPECT_TRUE(scratchName(scratchDuringDownload.front(), ".unpack-"))
        << scratchDuringDownload.front().toStdString();
    ASSERT_EQ(downloadDuringDownload.size(), 1);
    EXPECT_TRUE(scratchName(downloadDuringDownload.front(), "tovra-dl-"))
        << downloadDuringDownload.front().toStdString();
    EXPECT_EQ(tmpDuringDownload, QStringList());
    // Guests' disks are for their owner only.
    EXPECT_EQ(mode(images()), 0700);
    EXPECT_EQ(mode(cache), 0600);

    EXPECT_EQ(readAll(cache), readAll(raw));
    // An exact listing: it also proves that the scratch folder with the downloaded file in it has
    // been removed.
    EXPECT_EQ(entries(images()), QStringList{"ubuntu-24.04.raw"});
    EXPECT_EQ(leftInTmp(), QStringList());
    EXPECT_TRUE(CloudImage::image(ubuntu)->isCached());

    // Cached: at once, without a report and without asking the server.
    Reports again;
    EXPECT_EQ(prepare(ubuntu, again), cache);
    EXPECT_TRUE(again.items().isEmpty());
    EXPECT_EQ(m_server.requests(catalogPath(ubuntu)), 1);
}

TEST_F(BaseImageTest, TarEntryUnpacksItsMemberKeepingHoles) {
    // The archive gets a disk of its own, yet the result is compared with the fixture's raw below.
    // That works only as long as makeRaw writes the same bytes on every call.
    makeRaw(file("pack/disk.raw"));
    ASSERT_EQ(makeTarXZ(file("pack"), {"disk.raw"}, file("debian.tar.xz")), "");
    m_server.serve(catalogPath(debian), {200, readAll(file("debian.tar.xz"))});

    Reports reports;
    const QString cache = prepare(debian, reports);
    EXPECT_EQ(reports.texts(),
              (QStringList{"Downloading Debian 13 (trixie)…", "Unpacking Debian 13 (trixie)…"}));
    EXPECT_EQ(reports.items().last(), Report("Unpacking Debian 13 (trixie)…", std::nullopt));
    EXPECT_EQ(readAll(cache), readAll(raw));
    // The 1 MiB limit lies between the two sizes: a copy with its holes filled would take about 4
    // MiB, while 320 KiB leaves room for the file system's rounding.
    EXPECT_LT(allocatedBytes(cache), 1 << 20); // 320 KiB of data in a 4 MiB disk
    EXPECT_EQ(entries(images()), QStringList{"debian-13.raw"});
    EXPECT_EQ(leftInTmp(), QStringList());
    EXPECT_EQ(mode(images()), 0700);
    EXPECT_EQ(mode(cache), 0600);
}

TEST_F(BaseImageTest, FailuresLeaveNeitherTheDownloadNorTheScratchFolder) {
    makeRaw(file("pack/other.raw"));
    ASSERT_EQ(makeTarXZ(file("pack"), {"other.raw"}, file("nomember.tar.xz")), "");
    QDir().mkpath(file("link"));
    // The target exists on the host, so a preparation that followed the link would find a readable
    // file instead of failing.
    QFile::link("/etc/passwd", file("link/disk.raw"));
    ASSERT_EQ(makeTarXZ(file("link"), {"disk.raw"}, file("link.tar.xz")), "");

    struct Case {
        const char* name;
        QString id;
        ImageServer::Route route;
        QString message; // the error's text starts with this
    };
    const Case cases[] = {
        {"not found", ubuntu, {404, "<html>missing</html>"}, "Download failed: HTTP 404"},
        {"server error", ubuntu, {500, "oops"}, "Download failed: HTTP 500"},
        {"not a QCOW2 image", ubuntu, {200, QByteArray("QFI\xfb", 4) + QByteArray(600, 'x')}, ""},
        {"archive without the member", debian, {200, readAll(file("nomember.tar.xz"))}, "tar failed: "},
        {"member is a link",
         debian,
         {200, readAll(file("link.tar.xz"))},
         "“disk.raw” in the downloaded archive"},
    };
    // The cases share one images folder, so each must leave it empty or the next one's listing
    // fails as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.serve(catalogPath(c.id), c.route);
        // Three cases use Ubuntu's path and two use Debian's, so requests are counted from here
        // and not from zero.
        const int before = m_server.requests(catalogPath(c.id));
        const QString message = failure(c.id);
        // A prefix check passes for any text when the expected prefix is empty, so this line is
        // what proves that there was an error at all.
        EXPECT_NE(message, "(no error)");
        EXPECT_TRUE(message.startsWith(c.message)) << message.toStdString();
        // Only transport failures are tried again.
        EXPECT_EQ(m_server.requests(catalogPath(c.id)), before + 1);
        EXPECT_EQ(m_pauses.pauses(), QList<std::chrono::milliseconds>());
        EXPECT_EQ(entries(images()), QStringList());
        EXPECT_EQ(leftInTmp(), QStringList());
        EXPECT_FALSE(CloudImage::image(c.id)->isCached());
    }
}

TEST_F(BaseImageTest, DownloadWithoutALengthReportsNoFractions) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    m_server.serve(catalogPath(ubuntu), {200, readAll(file("ubuntu.qcow2")), false});

    Reports reports;
    prepare(ubuntu, reports);
    const QList<Report> items = reports.items();
    ASSERT_GE(items.size(), 2);
    EXPECT_EQ(items[0], Report("Downloading Ubuntu 24.04 LTS…", std::nullopt));
    // The conversion follows directly on the opening report: without a length there is no total to
    // divide by, so no download fraction may come between them.
    EXPECT_EQ(items[1], Report("Converting Ubuntu 24.04 LTS…", 0.0));
    EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
}

TEST_F(BaseImageTest, ConnectionDroppedOnceIsRetriedAfterTwoSeconds) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    m_server.serve(catalogPath(ubuntu), {200, readAll(file("ubuntu.qcow2")), true, 1});

    Reports reports;
    prepare(ubuntu, reports);
    // One retry of ours, after its 2 s pause. Qt's HTTP stack may itself resend a request whose
    // connection closed before it read any of the answer (seen under load), so the server can count
    // a third request.
    EXPECT_EQ(m_pauses.pauses(), QList<std::chrono::milliseconds>{std::chrono::seconds(2)});
    EXPECT_GE(m_server.requests(catalogPath(ubuntu)), 2);
    EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
    // The cut attempt's partial file went with it.
    EXPECT_EQ(entries(images()), QStringList{"ubuntu-24.04.raw"});
    EXPECT_EQ(leftInTmp(), QStringList());
}

// Three refused connections: 2, 4 and 6 s of pauses, the last after the third failure, then the
// transport error itself.
TEST_F(BaseImageTest, UnreachableServerFailsAfterThreeAttempts) {
    // Overrides the fixture's mirror for this test body only. It is destroyed before the fixture,
    // so the two settings are undone in reverse order.
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR",
                           QStringLiteral("http://127.0.0.1:%1").arg(tovra::test::closedPort()).toUtf8());
    Reports reports;
    try {
        prepare(ubuntu, reports);
        // Records the failure without throwing, so the checks after the catch still run. An
        // exception of another type isn't caught here and fails the test through the framework.
        ADD_FAILURE() << "no error";
    } catch (const NetworkError& error) {
        EXPECT_TRUE(error.isTransport());
        EXPECT_EQ(error.code(), QNetworkReply::ConnectionRefusedError);
    }
    using std::chrono::seconds;
    EXPECT_EQ(m_pauses.pauses(), (QList<std::chrono::milliseconds>{seconds(2), seconds(4), seconds(6)}));
    // The download is announced once, not once per attempt.
    EXPECT_EQ(reports.items(), QList<Report>{Report("Downloading Ubuntu 24.04 LTS…", std::nullopt)});
    EXPECT_EQ(entries(images()), QStringList());
    EXPECT_EQ(leftInTmp(), QStringList());
}
