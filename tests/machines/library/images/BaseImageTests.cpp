#include "../support/ImageFixtures.h"
#include "../support/ImageServer.h"
#include "TempDir.h"
#include "machines/library/base/VMError.h"
#include "machines/library/images/BaseImageCache.h"
#include "machines/library/images/DownloadPart.h"
#include "machines/library/images/NetworkError.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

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
        QDir().mkpath(m_root.filePath("tmp"));
        raw = makeRaw(m_root.filePath("src/disk.raw"));
    }

    QString images() const { return m_root.filePath("vms/images"); }
    QStringList leftInTmp() const { return entries(m_root.filePath("tmp")); }
    QString file(const QString& name) const { return m_root.filePath(name); }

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
        return QStringLiteral("(no error)");
    }

    TempDir m_root;
    ImageServer m_server;
    ScopedEnv m_vms;
    ScopedEnv m_tmp;
    ScopedEnv m_mirror;
    RecordedPauses m_pauses;
    QString raw;
};

} // namespace

TEST_F(BaseImageTest, QCOW2EntryReportsDownloadThenConversionAndCachesTheRawDisk) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    serveImage(m_server, ubuntu, readAll(file("ubuntu.qcow2")));
    const QString cache = images() + "/ubuntu-24.04.raw";
    EXPECT_FALSE(CloudImage::image(ubuntu)->isCached());

    // The cache name must not appear before the conversion has ended; the download lands in a
    // part file of the images folder, with its record beside it, not in the temporary folder.
    QList<bool> cacheSeenDuringConversion;
    QStringList scratchDuringDownload, tmpDuringDownload;
    Reports reports;
    auto record = reports.callback();
    const auto progress = [&](const QString& status, std::optional<double> fraction) {
        if (status.startsWith("Converting")) cacheSeenDuringConversion << QFileInfo::exists(cache);
        if (status.startsWith("Downloading") && fraction) {
            scratchDuringDownload = entries(images());
            tmpDuringDownload += leftInTmp();
        }
        record(status, fraction);
    };
    EXPECT_EQ(tovra::test::awaitTask(VMLibrary::baseImage(*CloudImage::image(ubuntu), progress)), cache);

    const QList<Report> items = reports.items();
    ASSERT_GE(items.size(), 4);
    const QString downloading = "Downloading Ubuntu 24.04 LTS…";
    const QString converting = "Converting Ubuntu 24.04 LTS…";
    EXPECT_EQ(items[0], Report(downloading, std::nullopt));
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
    last = 0;
    for (++i; i < items.size(); ++i) {
        EXPECT_EQ(items[i].first, converting);
        ASSERT_TRUE(items[i].second.has_value());
        EXPECT_GE(*items[i].second, last);
        last = *items[i].second;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_FALSE(cacheSeenDuringConversion.contains(true));
    // Beside them the lock that makes another preparation of the image wait.
    EXPECT_EQ(scratchDuringDownload,
              (QStringList{"ubuntu-24.04.lock", "ubuntu-24.04.part", "ubuntu-24.04.part.json"}));
    EXPECT_EQ(tmpDuringDownload, QStringList());
    // The download was checked against the sums published beside it; the digest stays with the cache.
    const QJsonObject digest = QJsonDocument::fromJson(readAll(images() + "/ubuntu-24.04.digest")).object();
    EXPECT_EQ(
        digest.value("digest").toString(),
        "sha256:" +
            QCryptographicHash::hash(readAll(file("ubuntu.qcow2")), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(m_server.requests(sumsOf(ubuntu).url.path()), 1);
    // Guests' disks are for their owner only.
    EXPECT_EQ(mode(images()), 0700);
    EXPECT_EQ(mode(cache), 0600);

    EXPECT_EQ(readAll(cache), readAll(raw));
    EXPECT_EQ(entries(images()), (QStringList{"ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
    EXPECT_EQ(leftInTmp(), QStringList());
    EXPECT_TRUE(CloudImage::image(ubuntu)->isCached());

    // Cached: at once, without a report and without asking the server.
    Reports again;
    EXPECT_EQ(prepare(ubuntu, again), cache);
    EXPECT_TRUE(again.items().isEmpty());
    EXPECT_EQ(m_server.requests(catalogPath(ubuntu)), 1);
    EXPECT_EQ(m_server.requests(sumsOf(ubuntu).url.path()), 1);
}

TEST_F(BaseImageTest, TarEntryUnpacksItsMemberKeepingHoles) {
    makeRaw(file("pack/disk.raw"));
    ASSERT_EQ(makeTarXZ(file("pack"), {"disk.raw"}, file("debian.tar.xz")), "");
    serveImage(m_server, debian, readAll(file("debian.tar.xz")));

    Reports reports;
    const QString cache = prepare(debian, reports);
    EXPECT_EQ(reports.texts(),
              (QStringList{"Downloading Debian 13 (trixie)…", "Unpacking Debian 13 (trixie)…"}));
    EXPECT_EQ(reports.items().last(), Report("Unpacking Debian 13 (trixie)…", std::nullopt));
    EXPECT_EQ(readAll(cache), readAll(raw));
    EXPECT_LT(allocatedBytes(cache), 1 << 20); // 320 KiB of data in a 4 MiB disk
    EXPECT_EQ(entries(images()), (QStringList{"debian-13.digest", "debian-13.raw"}));
    EXPECT_EQ(leftInTmp(), QStringList());
    EXPECT_EQ(mode(images()), 0700);
    EXPECT_EQ(mode(cache), 0600);
}

// Every answer that is no verified image fails with what the user needs to read, and leaves
// nothing: no part, no scratch folder, no cache file, nothing in the temporary folder.
TEST_F(BaseImageTest, BadAnswersFailClearlyAndLeaveNothing) {
    makeRaw(file("pack/other.raw"));
    ASSERT_EQ(makeTarXZ(file("pack"), {"other.raw"}, file("nomember.tar.xz")), "");
    QDir().mkpath(file("link"));
    QFile::link("/etc/passwd", file("link/disk.raw"));
    ASSERT_EQ(makeTarXZ(file("link"), {"disk.raw"}, file("link.tar.xz")), "");
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    const QByteArray qcow2 = readAll(file("ubuntu.qcow2"));
    const QByteArray wrong = QByteArray(64, '0');
    const QString received = QCryptographicHash::hash(qcow2, QCryptographicHash::Sha256).toHex();

    struct Case {
        const char* name;
        QString id;
        ImageServer::Route route;
        std::optional<ImageServer::Route> sums; // instead of the right ones
        QString message;                        // the error's text starts with this
        int imageRequests = 1;
        int sumsRequests = 1;
    };
    const Case cases[] = {
        {"not found", ubuntu, {404, "<html>missing</html>"}, {}, "Download failed: HTTP 404"},
        {"server error", ubuntu, {500, "oops"}, {}, "Download failed: HTTP 500"},
        {"a web page with a success status",
         ubuntu,
         {200, "<html><body>Sign in to continue</body></html>", true, 0, -1, {}, "text/html; charset=utf-8"},
         {},
         "The server sent a web page instead of the image"},
        {"a web page sent as a file",
         ubuntu,
         {200, "\n<!DOCTYPE html>\n<html><body>Portal</body></html>"},
         {},
         "The server sent a web page instead of the image"},
        {"an empty file", ubuntu, {200, ""}, {}, "The server sent an empty file instead of the image"},
        {"not a QCOW2 image", ubuntu, {200, QByteArray("QFI\xfb", 4) + QByteArray(600, 'x')}, {}, ""},
        {"archive without the member", debian, {200, readAll(file("nomember.tar.xz"))}, {}, "tar failed: "},
        {"member is a link",
         debian,
         {200, readAll(file("link.tar.xz"))},
         {},
         "“disk.raw” in the downloaded archive"},
        // The sums are asked for once more before the verdict: a release may just have changed.
        {"sums that do not match",
         ubuntu,
         {200, qcow2},
         ImageServer::Route{200, wrong + "  " + sumsOf(ubuntu).imageName.toUtf8() + "\n"},
         "The download of Ubuntu 24.04 LTS does not match",
         1,
         2},
        {"sums without the image's line",
         ubuntu,
         {200, qcow2},
         ImageServer::Route{200, wrong + "  other.img\n"},
         "The checksums “" + m_server.base() + sumsOf(ubuntu).url.path() + "” have no SHA256 line for “" +
             sumsOf(ubuntu).imageName + "”",
         0,
         1},
        {"no sums published",
         ubuntu,
         {200, qcow2},
         ImageServer::Route{404, "<html>missing</html>"},
         "Couldn't get the checksums “" + m_server.base() + sumsOf(ubuntu).url.path() + "”: HTTP 404",
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageServer server;
        const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
        serveImage(server, c.id, c.route.body, c.route);
        const QString sumsPath = sumsOf(c.id).url.path();
        if (c.sums) server.serve(sumsPath, *c.sums);
        QString message = failure(c.id);
        // Which server a case ran against is no part of what it asserts.
        message.replace(server.base(), m_server.base());
        EXPECT_NE(message, "(no error)");
        EXPECT_TRUE(message.startsWith(c.message)) << message.toStdString();
        // Only transport failures are tried again.
        EXPECT_EQ(server.requests(catalogPath(c.id)), c.imageRequests);
        EXPECT_EQ(server.requests(sumsPath), c.sumsRequests);
        EXPECT_EQ(m_pauses.pauses(), QList<std::chrono::milliseconds>());
        EXPECT_EQ(entries(images()), QStringList());
        EXPECT_EQ(leftInTmp(), QStringList());
        EXPECT_FALSE(CloudImage::image(c.id)->isCached());
    }
    // A mismatch names both digests.
    ImageServer server;
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
    serveImage(server, ubuntu, qcow2);
    server.serve(sumsOf(ubuntu).url.path(), {200, wrong + "  " + sumsOf(ubuntu).imageName.toUtf8() + "\n"});
    EXPECT_EQ(failure(ubuntu),
              "The download of Ubuntu 24.04 LTS does not match the checksum its distribution "
              "publishes (SHA256 expected " +
                  QString(wrong) + ", received " + received + "); nothing was kept");
}

// A part or its record put in the images folder as a link is refused: nothing it points at is
// cut, rewritten or removed, and the link itself stays for the user to look at.
TEST_F(BaseImageTest, APartOrItsRecordThatIsALinkIsRefusedLeavingItsTargetAlone) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    serveImage(m_server, ubuntu, readAll(file("ubuntu.qcow2")));
    for (const char* suffix : {".part", ".part.json"}) {
        SCOPED_TRACE(suffix);
        QDir(images()).removeRecursively();
        QDir().mkpath(images());
        const QByteArray precious = "a file of the user's that no download may touch\n";
        QFile target(file("precious"));
        ASSERT_TRUE(target.open(QIODevice::WriteOnly | QIODevice::Truncate));
        target.write(precious);
        target.close();
        const QString link = images() + "/ubuntu-24.04" + suffix;
        ASSERT_TRUE(QFile::link(file("precious"), link));

        const QString message = failure(ubuntu);
        EXPECT_TRUE(message.startsWith("“" + link + "” is not a plain file")) << message.toStdString();
        EXPECT_EQ(readAll(file("precious")), precious);
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_FALSE(CloudImage::image(ubuntu)->isCached());
        EXPECT_EQ(m_server.requests(catalogPath(ubuntu)), 0);
    }
}

// A disk that refuses the bytes part-way ends the download with the system's words and no part.
TEST_F(BaseImageTest, ADiskThatFillsUpEndsTheDownloadLeavingNothing) {
    QByteArray image(3 << 20, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(image.data()), image.size() / 4);
    serveImage(m_server, ubuntu, image);
    // The file size limit stands in for a full disk: the write fails the same way part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const QString message = failure(ubuntu);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(message.startsWith("Couldn't write “" + images() + "/ubuntu-24.04.part”: "))
        << message.toStdString();
    EXPECT_EQ(m_server.requests(catalogPath(ubuntu)), 1);
    EXPECT_EQ(entries(images()), QStringList());
}

TEST_F(BaseImageTest, DownloadWithoutALengthReportsNoFractions) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    serveImage(m_server, ubuntu, readAll(file("ubuntu.qcow2")), ImageServer::Route{200, {}, false});

    Reports reports;
    prepare(ubuntu, reports);
    const QList<Report> items = reports.items();
    ASSERT_GE(items.size(), 2);
    EXPECT_EQ(items[0], Report("Downloading Ubuntu 24.04 LTS…", std::nullopt));
    EXPECT_EQ(items[1], Report("Converting Ubuntu 24.04 LTS…", 0.0));
    EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
}

TEST_F(BaseImageTest, ConnectionDroppedOnceIsRetriedAfterTwoSeconds) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    const QByteArray image = readAll(file("ubuntu.qcow2"));
    serveImage(m_server, ubuntu, image, ImageServer::Route{200, {}, true, 1, -1, "\"v1\""});

    Reports reports;
    prepare(ubuntu, reports);
    // One retry of ours, after its 2 s pause, asking only for what the cut left out. Qt's HTTP
    // stack may itself resend a request whose connection closed before it read any of the answer
    // (seen under load), so the server can count a third request.
    EXPECT_EQ(m_pauses.pauses(), QList<std::chrono::milliseconds>{std::chrono::seconds(2)});
    EXPECT_GE(m_server.requests(catalogPath(ubuntu)), 2);
    EXPECT_EQ(m_server.ranges(catalogPath(ubuntu)).first(), QByteArray());
    EXPECT_EQ(m_server.ranges(catalogPath(ubuntu)).last(),
              "bytes=" + QByteArray::number(image.size() / 2) + "-");
    EXPECT_EQ(m_server.headers(catalogPath(ubuntu), "If-Range").last(), "\"v1\"");
    EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
    // The part went once the image was in the cache.
    EXPECT_EQ(entries(images()), (QStringList{"ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
    EXPECT_EQ(leftInTmp(), QStringList());
}

// Three refused connections: 2, 4 and 6 s of pauses, the last after the third failure, then the
// transport error itself.
TEST_F(BaseImageTest, UnreachableServerFailsAfterThreeAttempts) {
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR",
                           QStringLiteral("http://127.0.0.1:%1").arg(tovra::test::closedPort()).toUtf8());
    Reports reports;
    try {
        prepare(ubuntu, reports);
        ADD_FAILURE() << "no error";
    } catch (const NetworkError& error) {
        EXPECT_TRUE(error.isTransport());
        EXPECT_EQ(error.code(), QNetworkReply::ConnectionRefusedError);
    }
    using std::chrono::seconds;
    EXPECT_EQ(m_pauses.pauses(), (QList<std::chrono::milliseconds>{seconds(2), seconds(4), seconds(6)}));
    EXPECT_EQ(reports.items(), QList<Report>{Report("Downloading Ubuntu 24.04 LTS…", std::nullopt)});
    EXPECT_EQ(entries(images()), QStringList());
    EXPECT_EQ(leftInTmp(), QStringList());
}

namespace {

// What an earlier launch left when it stopped: the first `bytes` of the image in the part, and the
// record of the server's answer beside it.
void leavePart(const QString& images, const QUrl& url, const QString& digest, const QByteArray& bytes,
               const QByteArray& etag, qint64 length) {
    QDir().mkpath(images);
    DownloadPart part(images, ubuntu, QCryptographicHash::Sha256);
    part.open(url, digest);
    part.describe(etag, {}, length);
    QString error;
    part.append(bytes, &error);
}

} // namespace

// A part from before carries on only where the server vouches for the same file; otherwise it
// starts over, or fails clearly when the server's answer does not fit the part.
TEST_F(BaseImageTest, APartFromBeforeResumesOnlyWhereTheServerVouchesForIt) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    const QByteArray image = readAll(file("ubuntu.qcow2"));
    const qint64 half = image.size() / 2;
    const QByteArray range = "bytes=" + QByteArray::number(half) + "-";
    const QString digest = "sha256:" + QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    struct Case {
        const char* name;
        QByteArray partBytes;
        QByteArray partETag;
        QString partDigest; // the published digest the part was begun for
        ImageServer::Route route;
        QByteArray rangeSent;
        QString message; // empty: the image is made
    };
    ImageServer::Route v1{200, {}, true, 0, -1, "\"v1\""};
    ImageServer::Route v2 = v1;
    v2.etag = "\"v2\"";
    ImageServer::Route lying = v1;
    lying.contentRange = "bytes 0-99/" + QByteArray::number(image.size());
    const Case cases[] = {
        {"the same file: the rest is appended", image.left(half), "\"v1\"", digest, v1, range, {}},
        {"a changed file: sent whole and begun again", image.left(half), "\"v1\"", digest, v2, range, {}},
        {"the part is already whole: 416 completes it",
         image,
         "\"v1\"",
         digest,
         v1,
         "bytes=" + QByteArray::number(image.size()) + "-",
         {}},
        {"a Content-Range that does not continue the part", image.left(half), "\"v1\"", digest, lying, range,
         "The server's answer does not continue the partial download (it sent “bytes 0-99/" +
             QString::number(image.size()) + "” after " + QString::number(half) + " bytes)"},
        {"a part begun for another release starts over",
         image.left(half),
         "\"v1\"",
         "sha256:" + QString(64, 'a'),
         v1,
         {},
         {}},
        {"a weak ETag cannot vouch for the bytes", image.left(half), "W/\"v1\"", digest, v1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageServer server;
        const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
        serveImage(server, ubuntu, image, c.route);
        const QUrl url(server.base() + catalogPath(ubuntu));
        leavePart(images(), url, c.partDigest, c.partBytes, c.partETag, image.size());

        Reports reports;
        QString message;
        try {
            prepare(ubuntu, reports);
        } catch (const std::exception& error) {
            message = QString::fromStdString(error.what());
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(server.ranges(catalogPath(ubuntu)), QList<QByteArray>{c.rangeSent});
        if (c.message.isEmpty()) {
            EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
            EXPECT_EQ(entries(images()), (QStringList{"ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
        } else {
            EXPECT_EQ(entries(images()), QStringList());
        }
        QDir(images()).removeRecursively();
    }
}

// Cut at half on every attempt, the preparation gives up with the part kept; the next one (a
// relaunch knows only the files) asks for the rest alone and makes the verified image.
TEST_F(BaseImageTest, ACutDownloadResumesFromItsPartOnTheNextPreparation) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    const QByteArray image = readAll(file("ubuntu.qcow2"));
    const qint64 half = image.size() / 2;
    serveImage(m_server, ubuntu, image, ImageServer::Route{200, {}, true, 1000, half, "\"v1\""});

    const QString message = failure(ubuntu);
    // The transport's own words (Qt's, or ours for a body cut short): the part stays for next time.
    EXPECT_NE(message, "(no error)");
    EXPECT_EQ(entries(images()), (QStringList{"ubuntu-24.04.part", "ubuntu-24.04.part.json"}));
    EXPECT_EQ(QFileInfo(images() + "/ubuntu-24.04.part").size(), half);

    m_server.route(catalogPath(ubuntu)).cutFirst = 0;
    Reports reports;
    prepare(ubuntu, reports);
    // Every request after the first asked for the rest alone (Qt itself may resend a request whose
    // answer broke off, so there can be more than our three attempts).
    const QByteArray rest = "bytes=" + QByteArray::number(half) + "-";
    QList<QByteArray> ranges = m_server.ranges(catalogPath(ubuntu));
    ASSERT_GE(ranges.size(), 4);
    EXPECT_EQ(ranges.first(), QByteArray());
    while (!ranges.isEmpty() && ranges.first().isEmpty())
        ranges.removeFirst();
    ASSERT_FALSE(ranges.isEmpty());
    EXPECT_EQ(ranges, QList<QByteArray>(ranges.size(), rest));
    EXPECT_EQ(m_server.headers(catalogPath(ubuntu), "Accept-Encoding").last(), "identity");
    EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
    EXPECT_EQ(entries(images()), (QStringList{"ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
}

// A cache file without its digest (a crash before the digest was written, or an older version)
// is not used: it is fetched and checked again. Parts untouched for a week go at the next start.
TEST_F(BaseImageTest, AnUncheckedCacheFileIsFetchedAgainAndOldPartsGo) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    serveImage(m_server, ubuntu, readAll(file("ubuntu.qcow2")));
    QDir().mkpath(images());
    QFile zeros(images() + "/ubuntu-24.04.raw");
    ASSERT_TRUE(zeros.open(QIODevice::WriteOnly));
    zeros.resize(4 << 20);
    zeros.close();
    EXPECT_FALSE(CloudImage::image(ubuntu)->isCached());
    // Another image's abandoned part, and a recent one.
    for (const char* id : {"debian-13", "alma-10"}) {
        QFile part(images() + "/" + id + ".part");
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write("half");
        QFile record(images() + "/" + id + ".part.json");
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    }
    QFile old(images() + "/debian-13.part");
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    old.setFileTime(QDateTime::currentDateTime().addDays(-8), QFileDevice::FileModificationTime);
    old.close();

    Reports reports;
    prepare(ubuntu, reports);
    EXPECT_EQ(m_server.requests(catalogPath(ubuntu)), 1);
    EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
    EXPECT_TRUE(CloudImage::image(ubuntu)->isCached());
    EXPECT_EQ(entries(images()),
              (QStringList{"alma-10.part", "alma-10.part.json", "ubuntu-24.04.digest", "ubuntu-24.04.raw"}));
}

// Two preparations of one image at once (a creation in the window while `tovra vm create` runs):
// the second waits for the first's download instead of refusing or removing the fresh image, and
// both end with the one cache file that one download made.
TEST_F(BaseImageTest, TwoPreparationsOfOneImageAtOnceShareOneDownload) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    serveImage(m_server, ubuntu, readAll(file("ubuntu.qcow2")));
    const QString cache = images() + "/ubuntu-24.04.raw";
    Reports first, second;
    QStringList seenByTheSecond;
    const auto both = [&]() -> QCoro::Task<QStringList> {
        auto record = second.callback();
        // Both run from here on; the second is under way before the first has asked for anything.
        QCoro::Task<QString> one = VMLibrary::baseImage(*CloudImage::image(ubuntu), first.callback());
        QCoro::Task<QString> two = VMLibrary::baseImage(
            *CloudImage::image(ubuntu), [&, record](const QString& status, std::optional<double> fraction) {
                if (!seenByTheSecond.contains(status)) seenByTheSecond << status;
                record(status, fraction);
            });
        const QString a = co_await std::move(one);
        const QString b = co_await std::move(two);
        co_return QStringList{a, b};
    };
    EXPECT_EQ(tovra::test::awaitTask(both()), (QStringList{cache, cache}));
    EXPECT_EQ(m_server.requests(catalogPath(ubuntu)), 1);
    EXPECT_EQ(readAll(cache), readAll(raw));
    EXPECT_TRUE(CloudImage::image(ubuntu)->isCached());
    EXPECT_EQ(seenByTheSecond, QStringList{"Waiting for another download of Ubuntu 24.04 LTS…"});
    // Nothing of either is left beside the image, the lock file included.
    EXPECT_EQ(entries(images()), (QStringList{"ubuntu-24.04.digest", "ubuntu-24.04.raw"}));

    // A preparation waiting behind one that hangs (a stalled server) is called off on its own and
    // ends soon, the other still under way; called off too, that one leaves only its resumable
    // download (the part and its record), never the lock file.
    QDir(images()).removeRecursively();
    ImageServer::Route stalled;
    stalled.etag = "\"v1\"";
    stalled.stall = true;
    serveImage(m_server, ubuntu, readAll(file("ubuntu.qcow2")), stalled);
    auto holding = std::make_shared<Cancellation>(), waiting = std::make_shared<Cancellation>();
    const auto calledOff = [&]() -> QCoro::Task<QStringList> {
        QCoro::Task<QString> one =
            VMLibrary::baseImage(*CloudImage::image(ubuntu), first.callback(), holding);
        QCoro::Task<QString> two =
            VMLibrary::baseImage(*CloudImage::image(ubuntu), second.callback(), waiting);
        QTimer::singleShot(500, [waiting] { waiting->cancel(); });
        QStringList ended;
        for (QCoro::Task<QString>* task : {&two, &one}) {
            try {
                co_await std::move(*task);
                ended << "done";
            } catch (const VMError& error) {
                ended << error.message();
            }
            if (!holding->isCancelled()) {
                ended << (QFileInfo::exists(images() + "/ubuntu-24.04.part") ? "part" : "no part");
                holding->cancel();
            }
        }
        co_return ended;
    };
    EXPECT_EQ(tovra::test::awaitTask(calledOff(), 60000),
              (QStringList{Cancellation::message(), "part", Cancellation::message()}));
    EXPECT_EQ(entries(images()), (QStringList{"ubuntu-24.04.part", "ubuntu-24.04.part.json"}));
}

// Behind "current" the download and its sums come from the dated folder the publisher's index
// ties it to, so a later resume or a new build in between cannot mix two builds; the cache's
// record names the address the bytes came from.
TEST_F(BaseImageTest, ALatestImageIsFetchedFromTheDatedFolderItStandsFor) {
    ASSERT_EQ(makeQCOW2(raw, file("ubuntu.qcow2")), "");
    const QByteArray image = readAll(file("ubuntu.qcow2"));
    serveImage(m_server, ubuntu, image);
    const QString latest = catalogPath(ubuntu);
    const QString parent = latest.section('/', 0, -3) + "/";
    const QString dated = parent + "20251210/" + latest.section('/', -1);
    m_server.serve(parent, {200, "<a href=\"20251203/\">20251203/</a> <a href=\"20251210/\">20251210/</a> "
                                 "<a href=\"current/\">current/</a>"});
    m_server.serve(dated, {200, image});
    m_server.serve(parent + "20251210/SHA256SUMS", {200, sumsFile(ubuntu, image)});

    Reports reports;
    prepare(ubuntu, reports);
    EXPECT_EQ(readAll(images() + "/ubuntu-24.04.raw"), readAll(raw));
    EXPECT_EQ(m_server.requests(dated), 1);
    EXPECT_EQ(m_server.requests(latest), 0);
    const QJsonObject record = QJsonDocument::fromJson(readAll(images() + "/ubuntu-24.04.digest")).object();
    EXPECT_EQ(record.value("url").toString(), m_server.base() + dated);
}
