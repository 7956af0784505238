/*
 * Checks how DatedRelease turns an address with a moving folder or name, such as latest, into that
 * of the dated build behind it. A table of small publisher trees gives the served files, the
 * starting path and the path that must come out, and one test loads each tree into an ImageServer
 * and resolves it. Publishers tie the two together through folder listings, checksum files or
 * both; when the tie is missing, the starting address must come back. Other tests cover a Fedora
 * link, an unreachable host, the two parsers alone and the project's image-server script over a
 * tree on disk.
 */
#include "../support/ImageFixtures.h"
#include "../support/ImageServer.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "machines/library/images/DatedRelease.h"
#include "machines/library/images/NetworkError.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSysInfo>
#include <gtest/gtest.h>

using namespace tovra::machines;
using namespace tovra::test::images;
using tovra::test::ImageServer;
using tovra::test::ScopedEnv;
using tovra::test::TempDir;

namespace {

// The three contents only need to differ, since builds are matched by digest. The table's trees
// serve sums made from these bytes and never the bytes themselves.
const QByteArray current = "the build latest points at";
const QByteArray newer = "a build published, not yet latest";
const QByteArray older = "last month's build";

// Lowercase hex of 128 characters, as the sums files below carry it; sha256() gives 64.
QByteArray sha512(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
}
QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}
// The page opens with a link to the parent folder, which the search has to pass over. Links are
// written unchanged, so a case can use relative, ./ or absolute ones.
QByteArray index(const QStringList& links) {
    QByteArray page = "<html><body><pre>\n<a href=\"../\">Parent Directory</a>\n";
    for (const QString& link : links)
        page += "<a href=\"" + link.toUtf8() + "\">" + link.toUtf8() + "</a>  2025-12-16 09:00  -\n";
    return page + "</pre></body></html>\n";
}
// Keeps the closing slash, so a file name can be appended directly: /a/b/x.img gives /a/b/. A path
// without a slash gives an empty text, as lastIndexOf() is then -1.
QString folderOf(const QString& path) {
    return path.left(path.lastIndexOf('/') + 1);
}
// Counterpart of folderOf(): the two results joined give the path again, also when it has no
// slash.
QString fileOf(const QString& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}
// Qt says arm64 where the file names say aarch64; any other processor is taken as x86_64.
QString rpmArch() {
    return QSysInfo::currentCpuArchitecture() == QLatin1String("arm64") ? "aarch64" : "x86_64";
}

// One publisher's tree and its outcome. Paths carry no scheme or host, because the server's base
// is known only once it runs; the test puts it before latest and expected alike. Where both are
// equal, the address must stay as it was.
struct Case {
    const char* name;
    QString id;
    QString latest;                   // the resolved "latest" path
    QHash<QString, QByteArray> files; // everything else the host serves
    QString expected;                 // the path resolution ends on
};

QList<Case> cases() {
    QList<Case> list;
    {
        // The newest dated folder holds a build "latest" does not point at yet; the one before is it.
        const QString latest = catalogPath("debian-13");
        const QString name = fileOf(latest);
        // Cuts at the first dot, so .tar.xz goes as a whole: debian-13-generic-amd64.tar.xz leaves
        // debian-13-generic-amd64, and dated() puts the date between that and the ending.
        const QString stem = name.left(name.indexOf('.'));
        // chopped() drops seven characters without looking at them, so the folder must end in
        // latest/: /images/cloud/trixie/latest/ becomes /images/cloud/trixie/.
        const QString parent = folderOf(latest).chopped(QStringLiteral("latest/").size());
        const auto dated = [&](const QString& date) { return stem + "-" + date + ".tar.xz"; };
        // 20251216-0900 is tried first but carries the digest of newer, so the search must go on
        // to 20251215-0300. There the first line is a .json with another digest, so the sums have
        // to be searched for the archive and not just read from the top.
        list.append({"Debian: the dated folder whose sums give the same digest",
                     "debian-13",
                     latest,
                     {{parent, index({"20251101-0100/", "20251215-0300/", "20251216-0900/", "daily/", "latest/"})},
                      {folderOf(latest) + "SHA512SUMS", sha512(current) + "  " + name.toUtf8() + "\n"},
                      {parent + "20251216-0900/SHA512SUMS",
                       sha512(newer) + "  " + dated("20251216-0900").toUtf8() + "\n"},
                      {parent + "20251215-0300/SHA512SUMS", sha512(older) + "  " + stem.toUtf8() + ".json\n" +
                                                                sha512(current) + "  " +
                                                                dated("20251215-0300").toUtf8() + "\n"}},
                     parent + "20251215-0300/" + dated("20251215-0300")});
        // The parent folder is not served, so there is no dated folder to try, and the missing
        // page must not turn into an error.
        list.append({"Debian without an index (a mirror of the latest folder alone): latest stays",
                     "debian-13",
                     latest,
                     {{folderOf(latest) + "SHA512SUMS", sha512(current) + "  " + name.toUtf8() + "\n"}},
                     latest});
        // A dated folder with sums is there, but for other bytes: a date without the same digest
        // is not enough.
        list.append({"Debian whose dated sums give another digest: latest stays",
                     "debian-13",
                     latest,
                     {{parent, index({"20251215-0300/", "latest/"})},
                      {folderOf(latest) + "SHA512SUMS", sha512(current) + "  " + name.toUtf8() + "\n"},
                      {parent + "20251215-0300/SHA512SUMS",
                       sha512(newer) + "  " + dated("20251215-0300").toUtf8() + "\n"}},
                     latest});
    }
    {
        // Ubuntu's dated folders keep the file's name; absolute links as some servers write them.
        const QString latest = catalogPath("ubuntu-24.04");
        const QString name = fileOf(latest);
        const QString parent = folderOf(latest).chopped(QStringLiteral("current/").size());
        // The star before the name marks binary mode in the sha256sum format and is not part of
        // the name. 20251210.1 is the newer folder and matches at once, so 20251201 needs no sums
        // here. Only the folder changes in the result.
        list.append({"Ubuntu: the dated folder behind current",
                     "ubuntu-24.04",
                     latest,
                     {{parent, index({parent + "20251201/", parent + "20251210.1/", parent + "current/"})},
                      {folderOf(latest) + "SHA256SUMS", sha256(current) + " *" + name.toUtf8() + "\n"},
                      {parent + "20251210.1/SHA256SUMS", sha256(current) + " *" + name.toUtf8() + "\n"}},
                     parent + "20251210.1/" + name});
    }
    {
        // Rocky's sums for the "latest" file name the build it is.
        const QString latest = catalogPath("rocky-10");
        // The dots around latest are replaced too, the first by a hyphen: Base.latest.x86_64
        // becomes Base-10.1-20251120.0.x86_64.
        const QString dated = QString(fileOf(latest)).replace(".latest.", "-10.1-20251120.0.");
        const QString folder = folderOf(latest);
        // The sums beside the latest file carry the dated name in parentheses, so the build is
        // found without a folder listing. The dated file's own CHECKSUM then gives the same
        // digest.
        list.append({"Rocky: the build its latest sums name",
                     "rocky-10",
                     latest,
                     {{latest + ".CHECKSUM", "SHA256 (" + dated.toUtf8() + ") = " + sha256(current) + "\n"},
                      {folder + dated + ".CHECKSUM", "SHA256 (" + dated.toUtf8() + ") = " + sha256(current) + "\n"}},
                     folder + dated});
        // The dated name is known here, but no sums confirm it, so the name alone must not move
        // the address.
        list.append({"Rocky whose dated build has no sums of its own: latest stays",
                     "rocky-10",
                     latest,
                     {{latest + ".CHECKSUM", "SHA256 (" + dated.toUtf8() + ") = " + sha256(current) + "\n"}},
                     latest});
    }
    {
        // AlmaLinux lists every file of the folder in one CHECKSUM, "latest" and the builds alike.
        const QString latest = catalogPath("alma-10");
        const QString name = fileOf(latest);
        // AlmaLinux has a hyphen before latest where Rocky has a dot, so the pattern replaced
        // differs.
        const QString dated = QString(name).replace("-latest.", "-10.1-20251118.0.");
        const QString old = QString(name).replace("-latest.", "-10.0-20250528.0.");
        const QString folder = folderOf(latest);
        // Both builds fit the name, so the digest decides: old carries that of older, and only
        // dated shares the one listed for latest.
        list.append({"AlmaLinux: the build with the same digest in the folder's sums",
                     "alma-10",
                     latest,
                     {{folder + "CHECKSUM", "SHA256 (" + old.toUtf8() + ") = " + sha256(older) + "\nSHA256 (" +
                                                dated.toUtf8() + ") = " + sha256(current) + "\nSHA256 (" +
                                                name.toUtf8() + ") = " + sha256(current) + "\n"}},
                     folder + dated});
    }
    {
        // Alpine's file names carry their version; the folder is what moves.
        const QString name = "generic_alpine-3.22.1-" + rpmArch() + "-uefi-cloudinit-r0.qcow2";
        const QString latest = "/alpine/latest-stable/releases/cloud/" + name;
        // The branch is the first two numbers of the version: 3.22.1 lies under v3.22.
        const QString branch = "/alpine/v3.22/releases/cloud/" + name;
        // Each .sha512 file holds a bare digest without a name, so the tie is the same file name
        // with an equal digest in both folders.
        list.append({"Alpine: the release branch's folder",
                     "alpine",
                     latest,
                     {{latest + ".sha512", sha512(current) + "\n"}, {branch + ".sha512", sha512(current) + "\n"}},
                     branch});
    }
    return list;
}

} // namespace

// "Latest" is pinned to the build the publisher's own index ties it to, checked by digest; where
// nothing ties it, the address stays as it was.
TEST(CloudImageDatedRelease, LatestBecomesTheBuildItStandsFor) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps one tree's files from answering for another. The cases
        // where latest stays depend on pages being absent.
        ImageServer server;
        for (auto it = c.files.begin(); it != c.files.end(); ++it)
            server.serve(it.key(), {200, it.value(), true, 0, -1, {}, "text/plain"});
        const QUrl url(server.base() + c.latest);
        const QUrl resolved = tovra::test::awaitTask(DatedRelease::resolve(*CloudImage::image(c.id), url));
        EXPECT_EQ(resolved.toString(), server.base() + c.expected);
    }
}

// Fedora's release list names a fixed build already: nothing is asked.
TEST(CloudImageDatedRelease, FedoraLinksAreLeftAlone) {
    ImageServer server;
    const QUrl url(server.base() + "/pub/fedora/linux/releases/42/Cloud/x86_64/images/"
                                   "Fedora-Cloud-Base-Generic-42-1.1.x86_64.qcow2");
    EXPECT_EQ(tovra::test::awaitTask(DatedRelease::resolve(*CloudImage::image("fedora"), url)), url);
    // The address lies on the local server, so a request for the folder's listing would be counted
    // here.
    EXPECT_EQ(server.requests("/pub/fedora/linux/releases/42/Cloud/x86_64/images/"), 0);
}

// A host that cannot be reached fails the resolution (after the retries), as the download would.
TEST(CloudImageDatedRelease, AnUnreachableHostFails) {
    const RecordedPauses pauses;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(tovra::test::closedPort()) + catalogPath("debian-13"));
    // A missing page leaves the address as it was, but a failed connection must come out as an
    // error and not pass for a host without dated builds.
    EXPECT_THROW(tovra::test::awaitTask(DatedRelease::resolve(*CloudImage::image("debian-13"), url)),
                 NetworkError);
}

TEST(CloudImageDatedRelease, DatedFoldersAndNames) {
    // Gives bare folder names, newest first and without repeats: 20251216-0900 is linked twice,
    // once with ./, and comes back once. The last part of an absolute link counts, so that one
    // gives 20251101-0100, while 2025/ is no full date and the .tar.xz link names a file.
    EXPECT_EQ(DatedRelease::datedFolders(QString::fromUtf8(
                  index({"20250909-2200/", "./20251216-0900/", "/images/cloud/trixie/20251101-0100/", "latest/",
                         "daily/", "20251216-0900/", "2025/", "20251216-0900.tar.xz"}))),
              (QStringList{"20251216-0900", "20251101-0100", "20250909-2200"}));
    // A number after the dot marks a later build of the same day, so 20251201.1 comes before
    // 20251201.
    EXPECT_EQ(DatedRelease::datedFolders(QString::fromUtf8(index({"20251201/", "20251201.1/", "20251130/"}))),
              (QStringList{"20251201.1", "20251201", "20251130"}));
    // The text on both sides of latest must match, which drops the LVM and aarch64 names, and the
    // latest name itself is no candidate. The name with /../ in it is dropped too, as it would
    // lead the address out of the folder. The rest come back newest first, though given oldest
    // first.
    EXPECT_EQ(DatedRelease::datedNames("Rocky-10-GenericCloud-Base.latest.x86_64.qcow2",
                                       {"Rocky-10-GenericCloud-Base.latest.x86_64.qcow2",
                                        "Rocky-10-GenericCloud-Base-10.0-20250609.1.x86_64.qcow2",
                                        "Rocky-10-GenericCloud-Base-10.1-20251120.0.x86_64.qcow2",
                                        "Rocky-10-GenericCloud-LVM-10.1-20251120.0.x86_64.qcow2",
                                        "Rocky-10-GenericCloud-Base-10.1-20251120.0.x86_64.qcow2/../../x.qcow2",
                                        "Rocky-10-GenericCloud-Base-10.1-20251120.0.aarch64.qcow2"}),
              (QStringList{"Rocky-10-GenericCloud-Base-10.1-20251120.0.x86_64.qcow2",
                           "Rocky-10-GenericCloud-Base-10.0-20250609.1.x86_64.qcow2"}));
    // The UEFI name has the right start and end, but what stands in place of latest must begin
    // with the version, so another flavour does not pass.
    EXPECT_EQ(DatedRelease::datedNames("AlmaLinux-10-GenericCloud-latest.x86_64.qcow2",
                                       {"AlmaLinux-10-GenericCloud-10.1-20251118.0.x86_64.qcow2",
                                        "AlmaLinux-10-GenericCloud-UEFI-10.1-20251118.0.x86_64.qcow2"}),
              QStringList{"AlmaLinux-10-GenericCloud-10.1-20251118.0.x86_64.qcow2"});
    // A name without latest has no part to replace, so nothing can match it.
    EXPECT_EQ(DatedRelease::datedNames("debian-13-generic-amd64.tar.xz", {"debian-13-generic-amd64-1.tar.xz"}),
              QStringList{});
}

// The project's image server lists folders and makes the sums beside the files in each, so a
// Debian-like tree on disk (a dated folder and "latest" holding the same bytes) resolves through it.
TEST(CloudImageDatedRelease, ThroughTheProjectsImageServer) {
    TempDir root;
    const QString latest = catalogPath("debian-13");
    const QString name = fileOf(latest);
    const QString parent = folderOf(latest).chopped(QStringLiteral("latest/").size());
    const QString datedName = name.left(name.indexOf('.')) + "-20251215-0300.tar.xz";
    // Makes the folders first, as QFile::open() does not create them. False on a failed open or
    // short write lets the assertions below stop the test before the server starts on an
    // incomplete tree.
    const auto place = [&](const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(root.filePath("www" + path)).absolutePath());
        QFile file(root.filePath("www" + path));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(place(latest, current));
    ASSERT_TRUE(place(parent + "20251215-0300/" + datedName, current));
    // The newest folder holds other bytes than latest, so it must be passed over, as in the
    // table's first Debian case.
    ASSERT_TRUE(place(parent + "20251216-0900/" + name.left(name.indexOf('.')) + "-20251216-0900.tar.xz", newer));
    // Declared after root, so it is destroyed first, while the object for the served folder still
    // exists.
    QProcess server;
    tovra::test::endsWithTheTest(server);
    server.start(QStringLiteral(TOVRA_SOURCE_DIR "/scripts/image-server"), {root.filePath("www")});
    // The script's first line of output is its base address, so waiting for output also waits for
    // the address to be known.
    ASSERT_TRUE(server.waitForReadyRead(30000)) << "scripts/image-server did not start";
    // Without trimmed() the line end would get into each address built from base.
    const QString base = QString::fromUtf8(server.readLine().trimmed());

    const QUrl resolved =
        tovra::test::awaitTask(DatedRelease::resolve(*CloudImage::image("debian-13"), QUrl(base + latest)));
    EXPECT_EQ(resolved.toString(), base + parent + "20251215-0300/" + datedName);
}
