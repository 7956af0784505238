// Pinning a machine's host keys in the program's known-hosts file, checked with OpenSSH's own
// lookup (`ssh-keygen -F`), plain and hashed.
#include "TempDir.h"
#include "machines/library/access/HostKeys.h"
#include "machines/library/base/VMError.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tovra::machines;
using tovra::test::TempDir;
using Key = HostKeys::Key;

namespace {

const Key ed25519{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIL5dwzvc8K/C67bnheJf40vf4i0GPv6V0S2SbxUrDsz3"};
const Key ecdsa{"ecdsa-sha2-nistp256",
                "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOZcLwNCJ0U0pva6c4AP54fLfwUyG4vSn3tQtqy9"
                "Ehc2JLM6pfEo6gLcmBpkU1HzleHkrG3s6FYUW6D6RiaqLuA="};
// Same type as ed25519 but another blob, so only the blob tells whether a line was replaced.
const Key stale{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIHrrTbKQKnW+k35MuIjsckuLUcHukQSCT2j1BoHRDsqR"};

// Builds one known-hosts line. The host part is taken as it is, so it can also be a
// comma-separated list or a bracketed address with a port.
QByteArray line(const QByteArray& host, const Key& key) {
    return host + ' ' + key.type + ' ' + key.blob + '\n';
}

// A file that can't be opened reads as empty, so callers that compare with expected content still
// fail on a missing file.
QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because the ASSERT macros need that. A failed assertion leaves only this helper,
// and the calling test goes on.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// What ssh finds for `host` in the file: the keys' lines, hashed or not, without comments.
QList<QByteArray> found(const QString& file, const QString& host) {
    QProcess lookup;
    lookup.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-F"), host, QStringLiteral("-f"), file});
    lookup.waitForFinished(10000);
    // Dropping the first field removes the host name or its hash, so plain and hashed files give
    // equal results: "tovra-a ssh-ed25519 AAAA" becomes "ssh-ed25519 AAAA". A line that begins
    // with a marker would come out as host and type instead, and so match no expected key.
    QList<QByteArray> keys;
    for (const QByteArray& each : lookup.readAllStandardOutput().split('\n'))
        if (!each.isEmpty() && !each.startsWith('#')) keys << each.split(' ').mid(1, 2).join(' ');
    return keys;
}

} // namespace

TEST(HostKeys, PinningReplacesTheMachinesLinesPlainOrHashedAndKeepsEveryOther) {
    TempDir root;
    const QString file = root.filePath("known_hosts");
    // Each line tries a different match: the machine itself, a longer name with the same
    // beginning, a marked line, an unrelated host list, an address with a port, and a list that
    // names the machine second.
    write(file, line("tovra-dev-box", stale) + line("tovra-dev-box-2", stale) + "@revoked tovra-dev-box " +
                    stale.type + ' ' + stale.blob + "\n" + line("github.com,140.82.121.3", ecdsa) +
                    line("[127.0.0.1]:40022", stale) + line("tovra-other,tovra-dev-box", stale));
    // ssh's HashKnownHosts form of the same lines: the machine's must go, the others stay.
    QFile::copy(file, root.filePath("hashed"));
    // ssh-keygen -H rewrites the file in place, which is why it works on a copy and the plain file
    // stays as written.
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-H"),
                                                         QStringLiteral("-f"), root.filePath("hashed")}),
        0);
    for (const QString& path : {file, root.filePath("hashed")}) {
        SCOPED_TRACE(path.toStdString());
        HostKeys::pin(path, QStringLiteral("tovra-dev-box"), {ed25519, ecdsa});
        // The comparison is ordered, so the new keys must stand in the file in the order they were
        // passed to pin.
        EXPECT_EQ(found(path, QStringLiteral("tovra-dev-box")),
                  (QList<QByteArray>{ed25519.type + ' ' + ed25519.blob, ecdsa.type + ' ' + ecdsa.blob}));
        EXPECT_EQ(found(path, QStringLiteral("tovra-dev-box-2")),
                  QList<QByteArray>{stale.type + ' ' + stale.blob});
        EXPECT_EQ(found(path, QStringLiteral("github.com")),
                  QList<QByteArray>{ecdsa.type + ' ' + ecdsa.blob});
        EXPECT_EQ(found(path, QStringLiteral("[127.0.0.1]:40022")),
                  QList<QByteArray>{stale.type + ' ' + stale.blob});
        EXPECT_FALSE(read(path).contains("@revoked tovra-dev-box "));
        // Pinning again gives the same file.
        const QByteArray once = read(path);
        // Equal bytes mean that a repeated pin neither adds duplicates nor moves the other hosts'
        // lines.
        HostKeys::pin(path, QStringLiteral("tovra-dev-box"), {ed25519, ecdsa});
        EXPECT_EQ(read(path), once);
    }
}

TEST(HostKeys, ANewFileIsPrivateAndAnUnwritableOneFailsWithItsPath) {
    TempDir root;
    const QString file = root.filePath("known_hosts");
    HostKeys::pin(file, QStringLiteral("tovra-a"), {ed25519});
    EXPECT_EQ(read(file), line("tovra-a", ed25519));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The mask drops the file type bits and keeps the permission and special bits, so the mode
    // must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    try {
        // The parent folder doesn't exist, and pin is expected to throw and not to create it.
        HostKeys::pin(root.filePath("missing/known_hosts"), QStringLiteral("tovra-a"), {ed25519});
        ADD_FAILURE() << "no error";
    } catch (const VMError& error) {
        EXPECT_TRUE(error.message().startsWith(root.filePath("missing/known_hosts")))
            << error.message().toStdString();
    }
}

TEST(HostKeys, TheFolderRecordTellsPinnedFromSeenWithoutKeys) {
    TempDir root;
    EXPECT_FALSE(HostKeys::recorded(root.path()));
    EXPECT_FALSE(HostKeys::pinned(root.path()));
    // An empty key list still leaves a record. This gives three states: nothing recorded, recorded
    // without keys, and recorded with keys, of which only the last counts as pinned.
    HostKeys::record(root.path(), {});
    EXPECT_TRUE(HostKeys::recorded(root.path()));
    EXPECT_FALSE(HostKeys::pinned(root.path()));
    HostKeys::record(root.path(), {ed25519});
    EXPECT_TRUE(HostKeys::pinned(root.path()));
}

// Every key type a guest makes, whole and cut short at every point that still leaves valid base64
// (as a console line broken off by other output would).
TEST(HostKeys, ParsesWholeKeysOfEveryTypeAndNoneCutShort) {
    TempDir root;
    const struct {
        const char* type;
        const char* bits;
    } kinds[] = {{"ed25519", ""}, {"ecdsa", "256"}, {"ecdsa", "384"}, {"ecdsa", "521"}, {"rsa", "2048"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(std::string(kind.type) + kind.bits);
        // Type and size together give each kind its own file, so ssh-keygen never finds an
        // existing key and has no reason to ask about overwriting it.
        const QString file = root.filePath(QString::fromLatin1(kind.type) + QString::fromLatin1(kind.bits));
        QStringList arguments{QStringLiteral("-q"),
                              QStringLiteral("-t"),
                              QString::fromLatin1(kind.type),
                              QStringLiteral("-N"),
                              QString(),
                              QStringLiteral("-C"),
                              QStringLiteral("root@dev-box"),
                              QStringLiteral("-f"),
                              file};
        if (*kind.bits) arguments << QStringLiteral("-b") << QString::fromLatin1(kind.bits);
        ASSERT_EQ(QProcess::execute(QStringLiteral("ssh-keygen"), arguments), 0);
        // The public line holds type, blob and comment; parse must return the first two and ignore
        // the comment.
        const QByteArray publicLine = read(file + ".pub").trimmed();
        const QList<QByteArray> fields = publicLine.split(' ');
        EXPECT_EQ(HostKeys::parse(publicLine), (Key{fields[0], fields[1]}));
        // Leading and trailing blanks, a tab as separator and an absent comment must all be
        // accepted.
        EXPECT_EQ(HostKeys::parse("  " + fields[0] + "\t" + fields[1] + "  "), (Key{fields[0], fields[1]}));
        // Four base64 characters stand for three bytes, so cuts at multiples of four still decode
        // and only the lengths inside the key can give them away. An Ed25519 blob has 68
        // characters, which makes 16 cuts, from 4 to 64; the whole key is left out by the strict
        // comparison.
        for (qsizetype length = 4; length < fields[1].size(); length += 4)
            EXPECT_EQ(HostKeys::parse(fields[0] + ' ' + fields[1].left(length)), std::nullopt) << length;
        // The same key under another type's name.
        EXPECT_EQ(HostKeys::parse((fields[0] == "ssh-rsa" ? "ssh-ed25519 " : "ssh-rsa ") + fields[1]),
                  std::nullopt);
    }
    // The remaining inputs fail earlier: no blob at all, characters outside the base64 alphabet,
    // and an empty line.
    EXPECT_EQ(HostKeys::parse("ssh-ed25519"), std::nullopt);
    EXPECT_EQ(HostKeys::parse("ssh-ed25519 AAAA!!!!"), std::nullopt);
    EXPECT_EQ(HostKeys::parse(""), std::nullopt);
}
