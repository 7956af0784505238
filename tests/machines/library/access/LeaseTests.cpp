/*
 * Checks how a guest's IP address is found in a DHCP server's lease file. The path is tested stage
 * by stage: text is parsed into DHCPLease lists, MAC addresses are brought to one spelling, and
 * one lease is chosen by MAC or, failing that, by host name. The last test runs the whole path on
 * real files through VMLibrary::ipAddress. The two sample texts at the top serve both the parser
 * tests and that last test, so a change to them shifts expectations in both places.
 */
#include "TempDir.h"
#include "machines/library/VMLibrary.h"
#include "machines/library/access/LeaseFile.h"

#include <gtest/gtest.h>

using namespace tovra::machines;
using tovra::test::TempDir;

namespace {

// As the macOS NAT network's DHCP server writes it.
const QString dhcpdFile = QStringLiteral("{\n"
                                         "\tname=dev-box\n"
                                         "\tip_address=192.168.64.2\n"
                                         "\thw_address=1,52:54:0:a:1b:9c\n"
                                         "\tidentifier=1,52:54:0:a:1b:9c\n"
                                         "\tlease=0x6789abcd\n"
                                         "}\n"
                                         "{\n"
                                         "  name=other\n"
                                         "  ip_address=192.168.64.3\n"
                                         "  hw_address=1,2:0:0:0:0:1\n"
                                         "  lease=0x67890000\n"
                                         "}\n");

// As dnsmasq writes its lease file: IPv4 lines, then the server's DUID and IPv6 lines.
const QString dnsmasqFile =
    QStringLiteral("1769850900 52:54:00:0a:1b:9c 10.0.3.15 dev-box 01:52:54:00:0a:1b:9c\n"
                   "1769850000 02:00:00:00:00:01 10.0.3.16 * *\n"
                   "duid 00:01:00:01:2c:5f:3e:1a:52:54:00:12:34:56\n"
                   "1769850900 305419896 fd00::15 dev-box 00:02:00:00:ab:11\n");

// Arguments follow the field order of DHCPLease, address first, and the three strings have one
// type, so a swapped name and MAC would still compile. An empty string stands for a field the file
// didn't give.
DHCPLease lease(const char* address, const char* name, const char* hardware, qint64 value) {
    return DHCPLease{QLatin1String(address), QLatin1String(name), QLatin1String(hardware), value};
}

} // namespace

// The hardware type and its comma are cut from hw_address, so "1,52:54:0:a:1b:9c" gives
// 52:54:0:a:1b:9c, and the hexadecimal lease becomes a number. The identifier line leaves no trace
// in the result. Tabs and spaces before a key both pass. Blocks keep the file's order, which
// matters later when two leases tie.
TEST(LeaseFile, ReadsDhcpdBlocks) {
    EXPECT_EQ(LeaseFile::parseDhcpd(dhcpdFile),
              (QList<DHCPLease>{lease("192.168.64.2", "dev-box", "52:54:0:a:1b:9c", 0x6789abcd),
                                lease("192.168.64.3", "other", "2:0:0:0:0:1", 0x67890000)}));

    const struct {
        const char* what;
        QString text;
        QList<DHCPLease> leases;
    } cases[] = {
        {"later lines override",
         QStringLiteral("{\nip_address=1.1.1.1\nip_address=2.2.2.2\nlease=0x1\nlease=0x2\n}"),
         {lease("2.2.2.2", "", "", 2)}},
        {"bad lease value is 0",
         QStringLiteral("{\nip_address=1.1.1.1\nlease=0xzz\n}"),
         {lease("1.1.1.1", "", "", 0)}},
        {"lease beyond 64 bits is 0",
         QStringLiteral("{\nip_address=1.1.1.1\nlease=0x1ffffffffffffffff\n}"),
         {lease("1.1.1.1", "", "", 0)}},
        {"other hardware types are not Ethernet",
         QStringLiteral("{\nip_address=1.1.1.1\nhw_address=ff,1:2:3\n}"),
         {lease("1.1.1.1", "", "", 0)}},
        {"block without an address is kept for the matcher to ignore",
         QStringLiteral("{\nname=x\nhw_address=1,2:0:0:0:0:1\n}"),
         {lease("", "x", "2:0:0:0:0:1", 0)}},
        {"text after the last brace is a block",
         QStringLiteral("{\nip_address=1.1.1.1\n}\nip_address=2.2.2.2"),
         {lease("1.1.1.1", "", "", 0), lease("2.2.2.2", "", "", 0)}},
        {"keys must start the line", QStringLiteral("{\nx ip_address=1.1.1.1\n}"), {}},
        {"carriage returns are not trimmed", QStringLiteral("{\r\nname=a\r\n}"), {lease("", "a\r", "", 0)}},
        {"empty file", QString(), {}},
    };
    // SCOPED_TRACE adds the row's name to a failure, and EXPECT_EQ lets the remaining rows run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LeaseFile::parseDhcpd(c.text), c.leases);
    }
}

// The expiry time in the first field becomes the lease value, so the later expiry is the greater
// lease. A host name of * means none and becomes empty. The duid line and the IPv6 line after it
// give no entries. The MAC keeps its zero padding here, unlike in the dhcpd sample;
// VMLibrary::normalize evens that out.
TEST(LeaseFile, ReadsDnsmasqLines) {
    EXPECT_EQ(LeaseFile::parseDnsmasq(dnsmasqFile),
              (QList<DHCPLease>{lease("10.0.3.15", "dev-box", "52:54:00:0a:1b:9c", 1769850900),
                                lease("10.0.3.16", "", "02:00:00:00:00:01", 1769850000)}));

    // Expiry, MAC and IPv4 address are the least that makes a lease; a missing name is left empty.
    // An unreadable expiry such as "soon" counts as 0, so the entry is kept but loses to one with
    // a real time. The address is checked, and the word host in its place drops the line.
    const struct {
        const char* what;
        QString text;
        QList<DHCPLease> leases;
    } cases[] = {
        {"no host name field",
         QStringLiteral("5 02:00:00:00:00:01 10.0.3.2"),
         {lease("10.0.3.2", "", "02:00:00:00:00:01", 5)}},
        {"bad expiry is 0",
         QStringLiteral("soon 02:00:00:00:00:01 10.0.3.2 a *"),
         {lease("10.0.3.2", "a", "02:00:00:00:00:01", 0)}},
        {"too few fields", QStringLiteral("5 02:00:00:00:00:01"), {}},
        {"not an IPv4 address", QStringLiteral("5 02:00:00:00:00:01 host a *"), {}},
        {"tabs and repeated spaces",
         QStringLiteral("5\t02:00:00:00:00:01  10.0.3.2 a *\n"),
         {lease("10.0.3.2", "a", "02:00:00:00:00:01", 5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LeaseFile::parseDnsmasq(c.text), c.leases);
    }
}

// The two lease formats spell one MAC differently, 52:54:0:a:1b:9c and 52:54:00:0a:1b:9c, so they
// can be compared only in a common form. Each part between colons is read as hexadecimal and
// written in lower case without leading zeros: 0A becomes a, 00 becomes 0. Empty parts vanish, so
// ::0a:: gives a, and a part that can't be read, such as zz or 0x2, becomes 0. Nothing insists on
// six parts.
TEST(LeaseMatching, NormalizesMACAddresses) {
    const struct {
        const char* mac;
        const char* normalized;
    } cases[] = {
        {"0A:1B:00:FF:03:9c", "a:1b:0:ff:3:9c"},
        {"a:1b:0:ff:3:9c", "a:1b:0:ff:3:9c"},
        {"52:54:00:00:00:00", "52:54:0:0:0:0"},
        {"::0a::", "a"},
        {"zz:1:0x2", "0:1:0"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VMLibrary::normalize(QLatin1String(c.mac)), QLatin1String(c.normalized)) << c.mac;
}

TEST(LeaseMatching, FollowsTheRules) {
    // Upper case with zero padding, while the leases below are in lower case and often unpadded: a
    // MAC rule holds only if both sides are normalized.
    const QString mac = QStringLiteral("52:54:00:0A:1B:9C");
    const QString host = QStringLiteral("dev-box");
    const struct {
        const char* what;
        QList<DHCPLease> leases;
        // No value means that no lease may be used for this machine.
        std::optional<QString> address;
        QStringList others = {}; // the MACs of the library's other machines
        // Unset and empty differ here: unset falls back to `mac`, while QString() is a machine
        // that has no MAC.
        std::optional<QString> machineMAC = {}; // the MAC looked up, when not `mac`
    } cases[] = {
        {"greater lease wins",
         {lease("10.0.0.2", "", "52:54:0:a:1b:9c", 9), lease("10.0.0.3", "", "52:54:0:a:1b:9c", 5)},
         QStringLiteral("10.0.0.2")},
        {"equal leases go to the later entry",
         {lease("10.0.0.2", "", "52:54:0:a:1b:9c", 5), lease("10.0.0.3", "", "52:54:0:a:1b:9c", 5)},
         QStringLiteral("10.0.0.3")},
        {"MAC match beats a newer name match",
         {lease("10.0.0.2", "dev-box", "2:0:0:0:0:1", 99),
          lease("10.0.0.3", "other", "52:54:00:0a:1b:9c", 1)},
         QStringLiteral("10.0.0.3")},
        {"name match when no MAC matches",
         {lease("10.0.0.2", "dev-box", "2:0:0:0:0:1", 3), lease("10.0.0.4", "dev-box", "2:0:0:0:0:2", 3),
          lease("10.0.0.3", "other", "2:0:0:0:0:3", 7)},
         QStringLiteral("10.0.0.4")},
        {"an entry without an address is ignored",
         {lease("10.0.0.2", "", "52:54:0:a:1b:9c", 1), lease("", "", "52:54:0:a:1b:9c", 9)},
         QStringLiteral("10.0.0.2")},
        {"only addressless entries match", {lease("", "dev-box", "52:54:0:a:1b:9c", 9)}, std::nullopt},
        {"names compare case-sensitively", {lease("10.0.0.2", "Dev-Box", "2:0:0:0:0:1", 1)}, std::nullopt},
        {"no match", {lease("10.0.0.2", "other", "2:0:0:0:0:1", 1)}, std::nullopt},
        // On a shared bridge any guest may call itself "dev-box": the name never takes a lease from
        // the machine's own MAC, nor one whose MAC is another machine's of ours.
        {"a newer spoofed name loses to the machine's own MAC",
         {lease("10.0.0.3", "", "52:54:00:0a:1b:9c", 1), lease("10.0.0.9", "dev-box", "2:0:0:0:0:66", 99)},
         QStringLiteral("10.0.0.3")},
        {"another machine of ours calling itself by this name",
         {lease("10.0.0.7", "dev-box", "52:54:00:00:00:07", 9)},
         std::nullopt,
         {QStringLiteral("52:54:0:0:0:7")}},
        {"another machine of ours beside a stranger with the name",
         {lease("10.0.0.7", "dev-box", "52:54:00:00:00:07", 9),
          lease("10.0.0.5", "dev-box", "2:0:0:0:0:5", 1)},
         QStringLiteral("10.0.0.5"),
         {QStringLiteral("52:54:0:0:0:7"), QStringLiteral("")}},
        {"no leases", {}, std::nullopt},
        // A record or lease whose MAC holds no digits names no card; two of them are no match.
        {"a machine without a MAC takes no lease with an unreadable one",
         {lease("10.0.0.2", "", ":", 1)}, std::nullopt, {}, QString()},
        {"an unreadable MAC takes none either",
         {lease("10.0.0.2", "", "::", 1), lease("10.0.0.3", "", "", 1)}, std::nullopt, {}, QStringLiteral(":")},
        {"a machine without a MAC is still found by its name",
         {lease("10.0.0.2", "", ":", 1), lease("10.0.0.4", "dev-box", "2:0:0:0:0:4", 1)},
         QStringLiteral("10.0.0.4"), {}, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VMLibrary::matchLease(c.leases, c.machineMAC.value_or(mac), host, c.others), c.address);
    }
}

TEST(LeaseMatching, IPAddressReadsEitherFileFormat) {
    TempDir temp;
    const QString mac = QStringLiteral("52:54:00:0a:1b:9c");
    // A LeaseFile pairs a path with the format to read it in, so each sample must be given its own
    // format.
    const LeaseFile dhcpd{temp.write(QStringLiteral("dhcpd_leases"), dhcpdFile.toUtf8()),
                          LeaseFile::Format::dhcpd};
    const LeaseFile dnsmasq{temp.write(QStringLiteral("dnsmasq.leases"), dnsmasqFile.toUtf8()),
                            LeaseFile::Format::dnsmasq};
    // The host name x occurs in neither file, so the answer must come from the MAC. It is padded
    // here and unpadded in the dhcpd text, so normalization is part of what is tested.
    EXPECT_EQ(VMLibrary::ipAddress(mac, QStringLiteral("x"), dhcpd), QStringLiteral("192.168.64.2"));
    EXPECT_EQ(VMLibrary::ipAddress(mac, QStringLiteral("x"), dnsmasq), QStringLiteral("10.0.3.15"));
    // By name alone the IPv6 lease of the same host is never the answer.
    EXPECT_EQ(VMLibrary::ipAddress(QStringLiteral("2:0:0:0:0:9"), QStringLiteral("dev-box"), dnsmasq),
              QStringLiteral("10.0.3.15"));

    // A lease file that doesn't exist means no address, not an exception.
    const LeaseFile missing{temp.filePath(QStringLiteral("absent")), LeaseFile::Format::dhcpd};
    EXPECT_EQ(VMLibrary::ipAddress(mac, QStringLiteral("dev-box"), missing), std::nullopt);
    // The byte 0xff can't occur in UTF-8. It stands after two intact blocks, the first of which
    // holds this very MAC, yet the whole file is refused rather than read up to the bad byte.
    const LeaseFile notUTF8{temp.write(QStringLiteral("latin1"), dhcpdFile.toUtf8() + "\xff\n"),
                            LeaseFile::Format::dhcpd};
    EXPECT_EQ(VMLibrary::ipAddress(mac, QStringLiteral("dev-box"), notUTF8), std::nullopt);
    EXPECT_EQ(LeaseFile::dhcpdDefault().path, QStringLiteral("/var/db/dhcpd_leases"));
}
