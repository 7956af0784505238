// The guest's host keys picked out of its console output, whatever pieces it arrives in.
#include "machines/runtime/boot/HostKeyReader.h"

#include <gtest/gtest.h>

using namespace tovra::machines;
using Key = HostKeys::Key;

namespace {

// Real keys made by ssh-keygen.
const QByteArray ed25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL5dwzvc8K/C67bnheJf40vf4i0GPv6V0S2SbxUrDsz3";
// The type and the base64 text are parted by one space, which key() splits at. The trailing "="
// matters to the run-together case below: chopped(1) takes off just that padding before other text
// is glued on.
const QByteArray ecdsa = "ecdsa-sha2-nistp256 "
                         "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOZcLwNCJ0U0pva6c4AP54fLfwUyG4v"
                         "Sn3tQtqy9Ehc2JLM6pfEo6gLcmBpkU1HzleHkrG3s6FYUW6D6RiaqLuA=";
// A key of an earlier boot of some other guest.
const QByteArray older = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHrrTbKQKnW+k35MuIjsckuLUcHukQSCT2j1BoHRDsqR";

// Splits at every space and keeps the first two fields, so a comment after the key would be
// dropped. The line needs at least one space, or fields[1] is out of range.
Key key(const QByteArray& line) {
    const QList<QByteArray> fields = line.split(' ');
    return {fields[0], fields[1]};
}

// Neither marker holds a line end, so a case can put text before or after it on the same line.
const QByteArray begin = "-----BEGIN SSH HOST KEY KEYS-----";
const QByteArray end = "-----END SSH HOST KEY KEYS-----";

// Every line, the end marker included, gets `newline`. The cut-off cases count on this: with CR
// LF, chopped(end.size() + 2) removes exactly the end line, and chopped(6) removes the line end
// and four of the marker's closing dashes.
QByteArray block(const QList<QByteArray>& lines, const QByteArray& newline = "\r\n") {
    QByteArray text = begin + newline;
    for (const QByteArray& line : lines)
        text += line + newline;
    return text + end + newline;
}

struct Read {
    QList<Key> keys;
    // Counts the calls to feed that returned true, not the blocks: two blocks that end within one
    // piece add just one.
    int completions = 0;
};

// The stream fed in pieces of `size` bytes (0: all at once).
Read feed(const QByteArray& stream, qsizetype size = 0) {
    HostKeyReader reader;
    Read read;
    // A size of 0 steps by the whole stream, so the loop runs once; an empty stream never enters
    // it. The std::min shortens the last piece: 10 bytes in sevens go in as 7 and 3.
    for (qsizetype at = 0; at < stream.size(); at += size ? size : stream.size())
        if (reader.feed(
                QByteArrayView(stream).sliced(at, std::min(size ? size : stream.size(), stream.size() - at))))
            ++read.completions;
    // Taken after the last piece, so keys that a later block replaced no longer show.
    read.keys = reader.keys();
    return read;
}

} // namespace

TEST(HostKeyReader, ReadsTheKeysOfTheLastWholeBlockOnly) {
    const QByteArray noise = "[   12.345678] virtio_net virtio1 enp0s2: renamed from eth0\r\n"
                             "Cloud-init v. 22.4.2 running 'modules:final'\r\n";
    // List equality also checks order and count: the case that prints the Ed25519 key twice must
    // still give it once, ahead of the ECDSA key.
    const QList<Key> both{key(ed25519), key(ecdsa)};
    const struct {
        const char* name;
        QByteArray stream;
        QList<Key> keys;
    } cases[] = {
        {"present, with cloud-init's comments, amid noise",
         noise + block({ed25519 + " root@dev-box", ecdsa + " root@dev-box"}) + "dev-box login: ", both},
        {"absent", noise + "Debian GNU/Linux 12 dev-box hvc0\r\n\r\ndev-box login: ", {}},
        {"cut off before its end line", noise + block({ed25519, ecdsa}).chopped(end.size() + 2), {}},
        {"the end line itself cut short", block({ed25519}).chopped(6) + "\r\n", {}},
        {"a key line cut in half is not pinned",
         block({ed25519, ecdsa.left(ecdsa.size() / 2)}),
         {key(ed25519)}},
        {"a key run into the next line's text is not pinned",
         block({ecdsa.chopped(1) + "[  OK  ] Started ssh.service", ed25519}),
         {key(ed25519)}},
        {"an earlier boot's block gives way to the newer one",
         block({older}) + noise + block({ed25519, ecdsa}), both},
        {"a block begun again starts over", begin + "\r\n" + older + "\r\n" + block({ecdsa}), {key(ecdsa)}},
        {"garbage and mangled lines inside the block are skipped",
         block({"[   40.1] random: crng init done", "ssh-ed25519 not!base64", "ssh-ed25519",
                "ssh-ed25519 " + ecdsa.split(' ')[1] /* another type's key */,
                "ssh-dss " + ed25519.split(' ')[1], ed25519, "   " + ecdsa + "   ",
                ed25519 /* printed twice */}),
         both},
        {"plain line feeds", block({ed25519}, "\n"), {key(ed25519)}},
        {"CR CR LF from a serial line", block({ed25519, ecdsa}, "\r\r\n"), both},
        {"markers tagged as older cloud-init does",
         "ec2: " + begin + "\r\n" + ed25519 + "\r\nec2: " + end + "\r\n",
         {key(ed25519)}},
        {"a block amid a long run of other output",
         noise.repeated(300) + block({ed25519, ecdsa}) + noise.repeated(300) + "dev-box login: ", both},
        {"a line naming the marker mid-way is no begin line",
         noise + "echo " + begin + " done\r\n" + ed25519 + "\r\n" + end + "\r\n", {}},
        {"an empty block", block({}), {}},
        {"keys outside any block", ed25519 + "\r\n" + end + "\r\n", {}},
        {"an overlong line before the block",
         QByteArray(HostKeyReader::lineLimit * 3, 'x') + "\r\n" + block({ecdsa}),
         {key(ecdsa)}},
        {"the begin line at the end of an overlong line does not count",
         QByteArray(HostKeyReader::lineLimit, 'x') + begin + "\r\n" + ed25519 + "\r\n" + end + "\r\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, byte by byte, and in pieces that split the markers and keys at every kind of place.
        for (const qsizetype size :
             {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(33), qsizetype(4096)}) {
            SCOPED_TRACE(size);
            const Read read = feed(c.stream, size);
            // The same keys are expected at every piece size. Completions are not compared here,
            // since their number can depend on how the stream is cut.
            EXPECT_EQ(read.keys, c.keys);
        }
    }
}

TEST(HostKeyReader, SaysOnceWhenABlockIsComplete) {
    HostKeyReader reader;
    const QByteArray stream = block({ed25519});
    // The three bytes held back are the end marker's last dash and the CR LF, so the key line has
    // arrived whole but its block is still open and keys() must stay empty.
    EXPECT_FALSE(reader.feed(QByteArrayView(stream).chopped(3)));
    EXPECT_TRUE(reader.keys().isEmpty());
    EXPECT_TRUE(reader.feed(QByteArrayView(stream).last(3)));
    EXPECT_EQ(reader.keys(), QList<Key>{key(ed25519)});
    // A complete line outside any block neither reports a completion again nor clears the keys
    // already held.
    EXPECT_FALSE(reader.feed("dev-box login: \r\n"));
    EXPECT_EQ(reader.keys(), QList<Key>{key(ed25519)});
}

// A guest that prints key after key inside one block makes the reader hold a bounded number of
// them, the first ones, however long it goes on.
TEST(HostKeyReader, HoldsABoundedNumberOfKeysPerBlock) {
    // Distinct, well-formed Ed25519 keys: the wire form with 32 bytes of the key's number.
    const auto made = [](int n) {
        // The length is given because the literal holds zero bytes and would otherwise end at the
        // first. The 19 bytes are a 4-byte length (0x0b, 11), the 11 letters of the type, and a
        // 4-byte length (0x20, 32) for the point that follows.
        QByteArray blob = QByteArray("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
        QByteArray point(32, '\x11');
        // The number goes in low byte first: 4999 is 0x1387, giving 0x87 and then 0x13. Keys must
        // differ, because a repeated key is held once and would not fill the reader up to its
        // limit.
        point[0] = char(n & 0xff);
        point[1] = char((n >> 8) & 0xff);
        return QByteArray("ssh-ed25519 ") + (blob + point).toBase64();
    };
    QList<QByteArray> lines;
    // The count has to stay above HostKeyReader::keyLimit, or the size check below fails.
    for (int n = 0; n < 5000; ++n)
        lines << made(n);
    const Read read = feed(block(lines), 4096);
    EXPECT_EQ(read.completions, 1);
    // Stops the test on a mismatch, so first() and last() are not called on an empty list.
    ASSERT_EQ(read.keys.size(), HostKeyReader::keyLimit);
    EXPECT_EQ(read.keys.first(), key(made(0)));
    EXPECT_EQ(read.keys.last(), key(made(int(HostKeyReader::keyLimit) - 1)));
}
