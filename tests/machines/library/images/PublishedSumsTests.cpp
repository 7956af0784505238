/*
 * Checks how a publisher's checksum file is located and read for a cloud image. The first test
 * hands whole file texts to digestIn with an image name, an algorithm and a layout, and expects
 * either the lower-case hex digest or no value. The second starts from a catalogue entry and an
 * image URL and checks what forImage derives: the sums URL, the image name, the algorithm and the
 * layout, the last three being what digestIn needs besides the text. Both are tables of cases run
 * in a loop, with texts built in memory and URLs compared as strings.
 */
#include "machines/library/images/CloudImage.h"
#include "machines/library/images/PublishedSums.h"

#include <gtest/gtest.h>

using namespace tovra::machines;
using Algorithm = PublishedSums::Algorithm;
using Layout = PublishedSums::Layout;

namespace {

// Digests of the exact hex length of each algorithm: 63 + 1 = 64 characters for SHA-256 and 127 +
// 1 = 128 for SHA-512. The digit at the end breaks the run of letters, so a result shifted by one
// character no longer compares equal.
const QByteArray h256 = QByteArray(63, 'a') + "1";
const QByteArray h512 = QByteArray(127, 'b') + "2";

} // namespace

// Each publisher's file as it really reads (signature armour, comments, other images), and the
// ways a file can fail to vouch for the image.
TEST(PublishedSums, FindsTheImagesDigestInEachPublishersFormat) {
    // One sums file and the question put to it. `digest` has no value where the file must not
    // vouch for the image, so one comparison covers both a wrong digest and a digest that should
    // have been refused.
    struct Case {
        const char* name;
        QByteArray text;
        QString image;
        Algorithm algorithm;
        Layout layout;
        std::optional<QByteArray> digest;
    };
    const QString debian = "debian-13-generic-amd64.tar.xz";
    const QString ubuntu = "noble-server-cloudimg-amd64.img";
    const QString fedora = "Fedora-Cloud-Base-Generic-42-1.1.x86_64.qcow2";
    const QString alpine = "generic_alpine-3.22.1-x86_64-uefi-cloudinit-r0.qcow2";
    // Layout::list needs a line naming exactly this image, while Layout::single takes the one
    // digest whatever name stands beside it: the Rocky row asks for the `latest` name, its text
    // names a dated build, and h256 is still expected. Digests made of repeated c, d or e belong
    // to other images. The row with f gives the same image a second, different digest, and then
    // neither is accepted.
    const Case cases[] = {
        {"Debian SHA512SUMS",
         QByteArray(128, 'c') + "  debian-13-generic-amd64.json\n" + h512 + "  " + debian.toUtf8() + "\n",
         debian, Algorithm::sha512, Layout::list, h512},
        {"Ubuntu SHA256SUMS, binary mark",
         QByteArray(64, 'd') + " *noble-server-cloudimg-amd64.vmdk\n" + h256 + " *" + ubuntu.toUtf8() + "\n",
         ubuntu, Algorithm::sha256, Layout::list, h256},
        {"upper-case hex is the same digest", h256.toUpper() + "  " + ubuntu.toUtf8() + "\n", ubuntu,
         Algorithm::sha256, Layout::list, h256},
        {"Fedora CHECKSUM inside a signature",
         "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n# "
         "Fedora-Cloud-Base-Generic-42-1.1.x86_64.qcow2: "
         "123 bytes\nSHA256 (Fedora-Cloud-Base-Generic-42-1.1.x86_64.raw.xz) = " +
             QByteArray(64, 'e') + "\nSHA256 (" + fedora.toUtf8() + ") = " + h256 +
             "\n-----BEGIN PGP SIGNATURE-----\niQIzBAEBCAAdFiEE\n-----END PGP SIGNATURE-----\n",
         fedora, Algorithm::sha256, Layout::list, h256},
        {"Alpine .sha512, the hex alone", h512 + "\n", alpine, Algorithm::sha512, Layout::single, h512},
        {"a file for one image naming its dated build",
         "SHA256 (Rocky-10-GenericCloud-Base-10.0-20250609.x86_64.qcow2) = " + h256,
         "Rocky-10-GenericCloud-Base.latest.x86_64.qcow2", Algorithm::sha256, Layout::single, h256},
        {"no line for the image", h512 + "  debian-12-generic-amd64.tar.xz\n", debian, Algorithm::sha512,
         Layout::list, std::nullopt},
        {"a name that only ends like the image", h512 + "  old-" + debian.toUtf8() + "\n", debian,
         Algorithm::sha512, Layout::list, std::nullopt},
        {"a digest of the wrong length", h256 + "  " + debian.toUtf8() + "\n", debian, Algorithm::sha512,
         Layout::list, std::nullopt},
        {"a line of the other algorithm", "SHA512 (" + fedora.toUtf8() + ") = " + h512 + "\n", fedora,
         Algorithm::sha256, Layout::list, std::nullopt},
        {"two different digests for the image",
         h256 + "  " + ubuntu.toUtf8() + "\n" + QByteArray(64, 'f') + "  " + ubuntu.toUtf8() + "\n", ubuntu,
         Algorithm::sha256, Layout::list, std::nullopt},
        {"an HTML page", "<html><body>Not here</body></html>", alpine, Algorithm::sha512, Layout::single,
         std::nullopt},
        {"empty", "", ubuntu, Algorithm::sha256, Layout::list, std::nullopt},
    };
    for (const Case& c : cases) {
        // A mismatch below doesn't stop the loop, so one run reports each failing row; the trace
        // tells which row it was.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PublishedSums::digestIn(c.text, c.image, c.algorithm, c.layout), c.digest);
    }
}

// Sums sit beside the image on its own host (or the mirror standing in for it), in each
// publisher's place and name.
TEST(PublishedSums, LiveBesideEachCataloguesImage) {
    // `id` and `imageUrl` go into forImage; the other fields are what it must derive from them.
    struct Case {
        QString id;
        QString imageUrl;
        QString sumsUrl;
        Algorithm algorithm;
        Layout layout;
    };
    // The rows differ in how the sums name comes about. Debian, Ubuntu and Alma put a fixed name
    // in place of the image's, Rocky and Alpine add a suffix to the whole image name, and Fedora
    // builds a new name from the version and architecture and also moves to another host. The
    // Alpine row uses a local mirror, whose scheme, host and port must all be kept.
    const Case cases[] = {
        {"debian-13", "https://cloud.debian.org/images/cloud/trixie/latest/debian-13-generic-amd64.tar.xz",
         "https://cloud.debian.org/images/cloud/trixie/latest/SHA512SUMS", Algorithm::sha512, Layout::list},
        {"ubuntu-24.04", "https://cloud-images.ubuntu.com/noble/current/noble-server-cloudimg-amd64.img",
         "https://cloud-images.ubuntu.com/noble/current/SHA256SUMS", Algorithm::sha256, Layout::list},
        {"fedora",
         "https://download.fedoraproject.org/pub/fedora/linux/releases/42/Cloud/x86_64/images/"
         "Fedora-Cloud-Base-Generic-42-1.1.x86_64.qcow2",
         "https://dl.fedoraproject.org/pub/fedora/linux/releases/42/Cloud/x86_64/images/"
         "Fedora-Cloud-42-1.1-x86_64-CHECKSUM",
         Algorithm::sha256, Layout::list},
        {"rocky-10",
         "https://dl.rockylinux.org/pub/rocky/10/images/x86_64/"
         "Rocky-10-GenericCloud-Base.latest.x86_64.qcow2",
         "https://dl.rockylinux.org/pub/rocky/10/images/x86_64/"
         "Rocky-10-GenericCloud-Base.latest.x86_64.qcow2.CHECKSUM",
         Algorithm::sha256, Layout::single},
        {"alma-10",
         "https://repo.almalinux.org/almalinux/10/cloud/x86_64/images/"
         "AlmaLinux-10-GenericCloud-latest.x86_64.qcow2",
         "https://repo.almalinux.org/almalinux/10/cloud/x86_64/images/CHECKSUM", Algorithm::sha256,
         Layout::list},
        {"alpine",
         "http://127.0.0.1:8080/alpine/latest-stable/releases/cloud/"
         "generic_alpine-3.22.1-x86_64-uefi-cloudinit-r0.qcow2",
         "http://127.0.0.1:8080/alpine/latest-stable/releases/cloud/"
         "generic_alpine-3.22.1-x86_64-uefi-cloudinit-r0.qcow2.sha512",
         Algorithm::sha512, Layout::single},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        // The catalogue result is dereferenced right here, so each `id` in the table has to name
        // an existing entry.
        const auto sums = PublishedSums::forImage(*CloudImage::image(c.id), QUrl(c.imageUrl));
        // The lines below dereference `sums`, so a missing value has to end the test here; the
        // rows after it then don't run.
        ASSERT_TRUE(sums.has_value());
        EXPECT_EQ(sums->url.toString(), c.sumsUrl);
        EXPECT_EQ(sums->imageName, QUrl(c.imageUrl).fileName());
        EXPECT_EQ(sums->algorithm, c.algorithm);
        EXPECT_EQ(sums->layout, c.layout);
    }
    // A Fedora link that is not a Cloud Base Generic image has no known sums file.
    EXPECT_FALSE(PublishedSums::forImage(
        *CloudImage::image("fedora"), QUrl("https://download.fedoraproject.org/pub/x/Fedora-Other.qcow2")));
}
