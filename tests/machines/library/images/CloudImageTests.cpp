/*
 * Checks how CloudImage lists its catalogue, picks the newest Fedora and Alpine build out of
 * published text, and turns an entry into a download address. The pickers are called directly with
 * hand-built JSON and folder listings, while the resolve tests run the same choices through a
 * local ImageServer. Those tests point TOVRA_IMAGE_MIRROR at that server, so addresses on public
 * hosts become the same paths under the server's base. The builders in the unnamed namespace make
 * both the input and the expected value, so a changed name pattern is edited there once.
 */
#include "../support/ImageFixtures.h"
#include "../support/ImageServer.h"
#include "TempDir.h"
#include "machines/library/base/VMError.h"
#include "machines/library/images/CloudImage.h"
#include "machines/library/images/NetworkError.h"

#include <chrono>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace tovra::machines;
using tovra::test::ImageServer;
using tovra::test::ScopedEnv;

namespace {

#if defined(Q_PROCESSOR_ARM_64)
// The catalogue and both pickers depend on the processor, so the fixtures follow the same switch.
// Q_PROCESSOR_ARM_64 comes from Qt's headers, which must be included before this point.
const QString arch = QStringLiteral("aarch64");
#else
const QString arch = QStringLiteral("x86_64");
#endif

// QString::arg fills every place where a marker stands, so the version lands in both the folder
// and the file name. Version 42 with s390x gives a path under releases/42/Cloud/s390x/images/
// ending in Fedora-Cloud-Base-Generic-42-1.1.s390x.qcow2.
QString fedoraLink(const QString& version, const QString& a = arch) {
    return QStringLiteral("https://download.fedoraproject.org/pub/fedora/linux/releases/%1/Cloud/%2/images/"
                          "Fedora-Cloud-Base-Generic-%1-1.1.%2.qcow2")
        .arg(version, a);
}

// Nothing is escaped, so a quote or backslash in a value would break the JSON of the whole list.
// The version is written in quotes and is therefore a JSON string; the case that needs a number
// writes its object by hand.
QString release(const QString& version, const QString& link, const QString& a = arch,
                const QString& variant = QStringLiteral("Cloud")) {
    // One arg() call fills all four markers in a single pass. Chained calls could take a percent
    // escape inside a link, such as %20, for another marker.
    return QStringLiteral(R"({"version": "%1", "arch": "%2", "variant": "%3", "link": "%4"})")
        .arg(version, a, variant, link);
}

// Entries are joined as they are, so a case can put in something that is no object. No entries
// gives an empty array.
QByteArray list(const QStringList& entries) {
    return ("[" + entries.join(QStringLiteral(", ")) + "]").toUtf8();
}

// The architecture is the last parameter so that it can default, yet it stands between version and
// build in the name: 3.22.1, 0 and riscv64 give
// generic_alpine-3.22.1-riscv64-uefi-cloudinit-r0.qcow2.
QString alpine(const QString& version, const QString& build, const QString& a = arch) {
    return QStringLiteral("generic_alpine-%1-%2-uefi-cloudinit-r%3.qcow2").arg(version, a, build);
}

// An Apache-style listing line, as the real folder shows each file.
QString listed(const QString& name) {
    // The name stands twice, as link target and as text, so the picker meets each candidate more
    // than once and must still give back the bare name.
    return QStringLiteral("<a href=\"%1\">%1</a>  2025-07-15 12:00  180M\n").arg(name);
}

} // namespace

// The ids are compared as a list in the order all() gives them, so adding, removing or moving an
// entry means changing this test too.
TEST(CloudImageCatalogue, NineEntriesInOrderForTheHostArchitecture) {
    QStringList ids;
    for (const CloudImage& image : CloudImage::all())
        ids << image.id;
    EXPECT_EQ(ids, (QStringList{"debian-13", "debian-12", "ubuntu-26.04", "ubuntu-24.04", "ubuntu-26.10",
                                "fedora", "rocky-10", "alma-10", "alpine"}));

    const CloudImage debian = *CloudImage::image(QStringLiteral("debian-13"));
    EXPECT_EQ(debian.name, "Debian 13 (trixie)");
    EXPECT_EQ(debian.format, (CloudImage::Format{CloudImage::Format::Kind::tarXZ, "disk.raw"}));
    EXPECT_EQ(CloudImage::image(QStringLiteral("alpine"))->family, CloudImage::Family::alpine);
    EXPECT_EQ(CloudImage::image(QStringLiteral("fedora"))->source.kind,
              CloudImage::Source::Kind::fedoraLatest);
#if defined(Q_PROCESSOR_ARM_64)
    // Debian and Ubuntu spell the processor arm64 or amd64, Rocky and AlmaLinux aarch64 or x86_64.
    // Each branch checks an address of both spellings.
    EXPECT_EQ(debian.source.url,
              "https://cloud.debian.org/images/cloud/trixie/latest/debian-13-generic-arm64.tar.xz");
    EXPECT_EQ(CloudImage::image(QStringLiteral("rocky-10"))->source.url,
              "https://dl.rockylinux.org/pub/rocky/10/images/aarch64/"
              "Rocky-10-GenericCloud-Base.latest.aarch64.qcow2");
#else
    EXPECT_EQ(debian.source.url,
              "https://cloud.debian.org/images/cloud/trixie/latest/debian-13-generic-amd64.tar.xz");
    EXPECT_EQ(CloudImage::image(QStringLiteral("ubuntu-24.04"))->source.url,
              "https://cloud-images.ubuntu.com/noble/current/noble-server-cloudimg-amd64.img");
    EXPECT_EQ(CloudImage::image(QStringLiteral("alma-10"))->source.url,
              "https://repo.almalinux.org/almalinux/10/cloud/x86_64/images/"
              "AlmaLinux-10-GenericCloud-latest.x86_64.qcow2");
#endif
    // Exact, case-sensitive ids only.
    EXPECT_FALSE(CloudImage::image(QStringLiteral("Debian-13")));
    EXPECT_FALSE(CloudImage::image(QString()));
}

// An entry counts when its version is a string that reads as a whole number, its arch is the
// host's, its variant is exactly Cloud and its link is an https address of a Cloud-Base-Generic
// .qcow2. The greatest version among those wins. Several cases set a bad entry at 42 or 43 beside
// a good one at 41, so accepting the bad one would change the result.
TEST(CloudImageFedora, PicksTheGreatestQualifyingVersion) {
    const QString link40 = fedoraLink("40");
    const QString link41 = fedoraLink("41");
    const QString link42 = fedoraLink("42");
    // Same version as link42 but another build number, so the tie case can tell which entry was
    // taken. The first listed must win, so an equal version may not replace the choice.
    const QString link42b = fedoraLink("42").replace(QStringLiteral("1.1"), QStringLiteral("1.2"));
    struct Case {
        const char* name;
        QByteArray releases;
        std::optional<QString> expected;
    };
    // As text "9" sorts after "10", so the numeric case fails under string comparison. "+41" and
    // "040" read as 41 and 40, while " 42" is refused for its leading space. One stray non-object
    // empties the whole list instead of being skipped: the good 42 beside "text" still gives
    // nullopt.
    const Case cases[] = {
        {"greatest of several", list({release("40", link40), release("42", link42), release("41", link41)}),
         link42},
        {"first among equal versions", list({release("42", link42b), release("42", link42)}), link42b},
        {"numeric, not textual, order",
         list({release("9", fedoraLink("9")), release("10", fedoraLink("10"))}), fedoraLink("10")},
        {"signed and zero-padded versions parse", list({release("+41", link41), release("040", link40)}),
         link41},
        {"number version does not qualify",
         list({R"({"version": 43, "arch": ")" + arch + R"(", "variant": "Cloud", "link": ")" +
                   fedoraLink("43") + "\"}",
               release("41", link41)}),
         link41},
        {"version with more than digits",
         list({release("43 Beta", fedoraLink("43")), release("Rawhide", fedoraLink("44")),
               release(" 42", link42), release("41", link41)}),
         link41},
        {"other architecture",
         list({release("42", fedoraLink("42", "s390x"), "s390x"), release("41", link41)}), link41},
        {"other variant", list({release("42", link42, arch, "Server"), release("41", link41)}), link41},
        {"variant is case-sensitive", list({release("42", link42, arch, "cloud")}), std::nullopt},
        {"link without Cloud-Base-Generic",
         list({release("42", QString(link42).replace("Cloud-Base-Generic", "Cloud-Base-UKI")),
               release("41", link41)}),
         link41},
        {"link not ending in .qcow2",
         list({release("42", QString(link42).replace(".qcow2", ".raw.xz")), release("41", link41)}), link41},
        {"no qualifying entry", list({release("42", link42, arch, "Server")}), std::nullopt},
        {"an array holding a non-object counts as empty", list({release("42", link42), "\"text\""}),
         std::nullopt},
        {"top level not an array", QByteArray(R"({"releases": []})"), std::nullopt},
        {"link that is not a URL", list({release("42", "http://[broken/Cloud-Base-Generic.qcow2")}),
         std::nullopt},
        // The image's sums come from beside the link: a plain or other-scheme link would let
        // anyone on the path choose both.
        {"plain HTTP link", list({release("42", QString(link42).replace("https:", "http:"))}), std::nullopt},
        {"other scheme", list({release("42", QString(link42).replace("https:", "ftp:"))}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = CloudImage::latestFedora(c.releases);
        // Presence is compared first and the values only when both exist, so a wrong nullopt is
        // reported instead of being dereferenced.
        EXPECT_EQ(url.has_value(), c.expected.has_value());
        if (url && c.expected) {
            EXPECT_EQ(url->toString(), *c.expected);
        }
    }
    // Text that does not parse throws, unlike valid JSON of the wrong shape, which gives nullopt
    // as in the top-level case above.
    EXPECT_THROW(CloudImage::latestFedora("not json"), VMError);
}

// The winner stands first in some listings and last in others, so taking a line by its position
// would not pass. In the mixed case the riscv64 and nocloud names carry 3.23.0, above the expected
// 3.22.1, and the .asc name would beat the image if it were taken whole.
TEST(CloudImageAlpine, PicksTheNewestNameUnderNumericOrder) {
    struct Case {
        const char* name;
        QString listing;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"r1 beats r0", listed(alpine("3.22.1", "0")) + listed(alpine("3.22.1", "1")), alpine("3.22.1", "1")},
        {"3.22.0 beats 3.21.4", listed(alpine("3.22.0", "0")) + listed(alpine("3.21.4", "0")),
         alpine("3.22.0", "0")},
        {"3.22.1 beats 3.9.4", listed(alpine("3.9.4", "0")) + listed(alpine("3.22.1", "0")),
         alpine("3.22.1", "0")},
        {"r10 beats r9", listed(alpine("3.22.1", "9")) + listed(alpine("3.22.1", "10")),
         alpine("3.22.1", "10")},
        {"other architectures and flavours are ignored",
         listed(alpine("3.23.0", "0", "riscv64")) +
             listed("nocloud_alpine-3.23.0-" + arch + "-uefi-cloudinit-r0.qcow2") +
             listed(alpine("3.22.1", "0")) + listed(alpine("3.22.1", "0") + ".asc"),
         QStringLiteral("generic_alpine-3.22.1-") + arch + "-uefi-cloudinit-r0.qcow2"},
        {"only another architecture", listed(alpine("3.22.1", "0", arch == "x86_64" ? "aarch64" : "x86_64")),
         std::nullopt},
        {"empty listing", QString(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudImage::latestAlpine(c.listing), c.expected);
    }
}

// Runs of digits compare by value: in r9 against r10 the letters are equal and 9 is below 10,
// giving -1. Leading zeros do not count, so a01 equals a1, and a text that runs out first is the
// smaller, so 3.22 comes before 3.22.0. The result is checked as exactly -1, 0 or 1, not only by
// its sign.
TEST(CloudImageAlpine, NumericComparison) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"3.22.1", "3.9.4", 1}, {"r9", "r10", -1}, {"a01", "a1", 0}, {"a", "ab", -1},
        {"a2b", "a2c", -1},     {"10", "9", 1},    {"x", "x", 0},    {"3.22", "3.22.0", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CloudImage::compareNumeric(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.expected);
        // Swapping the arguments must flip the sign and leave zero alone; without that, the newest
        // name would depend on the order of the listing.
        EXPECT_EQ(CloudImage::compareNumeric(QString::fromLatin1(c.b), QString::fromLatin1(c.a)),
                  -c.expected);
    }
}

TEST(CloudImageMirror, ReplacesSchemeAndHostKeepingThePath) {
    const QUrl original(QStringLiteral("https://cloud.debian.org/images/cloud/trixie/latest/x.tar.xz"));
    {
        // With an empty value the address comes back unchanged. The braces end this object's life
        // before the next one sets the same variable.
        const ScopedEnv none("TOVRA_IMAGE_MIRROR", QByteArray());
        EXPECT_EQ(CloudImage::mirrored(original), original);
    }
    // The mirror ends in a slash and the original path starts with one; the two must join with a
    // single slash, after the mirror's own /mirror folder.
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", "http://127.0.0.1:8080/mirror/");
    EXPECT_EQ(CloudImage::mirrored(original).toString(),
              "http://127.0.0.1:8080/mirror/images/cloud/trixie/latest/x.tar.xz");
}

TEST(CloudImageResolve, ThroughTheMirror) {
    ImageServer server;
    // Set before the first resolveURL() call, since the lookups reach this server only through the
    // mirror.
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
    server.serve("/releases.json",
                 {200, list({release("41", fedoraLink("41")), release("42", fedoraLink("42"))})});
    const QString folder = "/alpine/latest-stable/releases/cloud/";
    server.serve(folder, {200, (listed(alpine("3.21.4", "0")) + listed(alpine("3.22.0", "0"))).toUtf8()});

    // A fixed source only changes host. Nothing is served at the Debian path, so the result cannot
    // rest on the file being there.
    const QUrl fixed = tovra::test::awaitTask(CloudImage::image("debian-13")->resolveURL());
    EXPECT_EQ(fixed.toString(), server.base() + QUrl(CloudImage::image("debian-13")->source.url).path());

    // The link the list gives goes through the mirror too.
    const QUrl fedora = tovra::test::awaitTask(CloudImage::image("fedora")->resolveURL());
    EXPECT_EQ(fedora.toString(), server.base() + QUrl(fedoraLink("42")).path());

    // The listing gives bare names, so the address is the folder's own with the chosen name added.
    const QUrl alpineURL = tovra::test::awaitTask(CloudImage::image("alpine")->resolveURL());
    EXPECT_EQ(alpineURL.toString(), server.base() + folder + alpine("3.22.0", "0"));
}

TEST(CloudImageResolve, NothingQualifyingFailsWithTheEntrysText) {
    ImageServer server;
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
    // The status is not looked at: a 404 page is a listing without images.
    server.serve("/releases.json", {404, "[]"});
    server.serve("/alpine/latest-stable/releases/cloud/",
                 {200, listed(alpine("3.22.0", "0", "s390x")).toUtf8()});

    // Turns the outcome into text, so a missing exception fails the comparison with a readable
    // value. An exception of another type escapes and fails the test.
    const auto message = [](const CloudImage& image) -> QString {
        try {
            tovra::test::awaitTask(image.resolveURL());
        } catch (const VMError& error) {
            return error.message();
        }
        return QStringLiteral("no VMError");
    };
    EXPECT_EQ(message(*CloudImage::image("fedora")), "Couldn't find the latest Fedora Cloud image");
    EXPECT_EQ(message(*CloudImage::image("alpine")), "Couldn't find the latest Alpine cloud image");
    // The 404 counted as an answer, so there is no second request, unlike after the transport
    // failure in the next test.
    EXPECT_EQ(server.requests("/releases.json"), 1);
}

TEST(CloudImageResolve, RetriesATransportFailureOnceAfterTwoSeconds) {
    ImageServer server;
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
    // With these values the first request fails in transport and the second gets the list, which
    // is why two requests are counted below.
    server.serve("/releases.json", {200, list({release("42", fedoraLink("42"))}), true, 1});

    // Must exist before the resolution starts, or the pause would go unrecorded. The recorded list
    // is compared whole, so an extra pause or one of another length fails.
    const tovra::test::images::RecordedPauses pauses;
    const QUrl url = tovra::test::awaitTask(CloudImage::image("fedora")->resolveURL());
    EXPECT_EQ(url.path(), QUrl(fedoraLink("42")).path());
    EXPECT_EQ(server.requests("/releases.json"), 2);
    EXPECT_EQ(pauses.pauses(), QList<std::chrono::milliseconds>{std::chrono::seconds(2)});
}

// A catalogue server that sends without end (or far more than any release list) is refused with a
// clear message, announced or not, and never held whole in memory.
TEST(CloudImageResolve, AnAnswerBeyondTheBoundIsRefused) {
    ImageServer server;
    const ScopedEnv mirror("TOVRA_IMAGE_MIRROR", server.base().toUtf8());
    // One byte past the limit is the smallest body that must be refused; with the 8 MiB of the
    // message that is 8388609 bytes. Spaces alone are no JSON either, so the exact message is what
    // shows that the size was the reason.
    const QByteArray huge(VMLibrary::maxCatalogueAnswer + 1, ' ');
    // An announced length can be judged before the body arrives, while an unannounced one shows
    // only as the bytes come in, so the limit has to hold on both paths.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "with a length" : "without a length");
        server.serve("/releases.json", {200, huge, announced});
        // Starts afresh on each pass, so an answer that is not refused shows this text and not the
        // message of the pass before.
        QString message = "no VMError";
        try {
            tovra::test::awaitTask(CloudImage::image("fedora")->resolveURL());
        } catch (const VMError& error) {
            message = error.message();
        }
        EXPECT_EQ(message, "The answer from 127.0.0.1 is larger than 8 MiB; it is not the image catalogue");
    }
}
