/*
 * Checks that ListeningPorts::parse turns the text of /proc/net/tcp and tcp6 into a sorted list of
 * ports, each marked as loopback only or not. A table of cases pairs a text, mostly built from a
 * header and generated rows, with the expected list. Both tables may stand in one text, and a port
 * found in several rows appears once.
 */
#include "machines/library/access/ListeningPorts.h"

#include <gtest/gtest.h>

using namespace tovra::machines;
using Port = ListeningPorts::Port;

namespace {

const QByteArray tcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// When the tables are joined, this header stands in the middle of the text and must be skipped
// there as well.
const QByteArray tcp6Header =
    "  sl  local_address                         remote_address                        "
    "st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row of /proc/net/tcp or tcp6 as the kernel prints it.
QByteArray row(const char* local, const char* remote, const char* state) {
    return QByteArray("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 15612 1 0000000000000000 100 0 0 10 0\n";
}

// A listening socket has no peer, so its remote address and port are all zeros.
const char* anyV4 = "00000000:0000";
const char* anyV6 = "00000000000000000000000000000000:0000";

struct Case {
    const char* name;
    QByteArray text;
    // Order counts, lowest port first; the second value of a Port is true when it listens on the
    // loopback only.
    QList<Port> expected;
};

} // namespace

TEST(ListeningPorts, ReadsListeningSocketsOfBothTablesAndTellsLoopbackOnlyOnes) {
    const QList<Case> cases = {
        {"an empty text", "", {}},
        {"the header alone", tcpHeader, {}},
        {"0.0.0.0:22 listening", tcpHeader + row("00000000:0016", anyV4, "0A"), {{22, false}}},
        {"127.0.0.1:8001 listening", tcpHeader + row("0100007F:1F41", anyV4, "0A"), {{8001, true}}},
        {"anywhere in 127/8 is the loopback", tcpHeader + row("0500007F:0035", anyV4, "0A"), {{53, true}}},
        {"the guest's own address 10.0.2.15", tcpHeader + row("0F02000A:1F90", anyV4, "0A"), {{8080, false}}},
        {"an established connection (01) is no listener",
         tcpHeader + row("0F02000A:0016", "0202000A:D4E2", "01"),
         {}},
        {"TIME_WAIT (06) and CLOSE (07) neither",
         tcpHeader + row("00000000:0050", anyV4, "06") + row("00000000:0051", anyV4, "07"),
         {}},
        {":: listening",
         tcp6Header + row("00000000000000000000000000000000:0016", anyV6, "0A"),
         {{22, false}}},
        {"::1 listening",
         tcp6Header + row("00000000000000000000000001000000:1F41", anyV6, "0A"),
         {{8001, true}}},
        {"::ffff:127.0.0.1 listening",
         tcp6Header + row("0000000000000000FFFF00000100007F:0277", anyV6, "0A"),
         {{631, true}}},
        {"2001:db8::1 listening",
         tcp6Header + row("B80D0120000000000000000001000000:0050", anyV6, "0A"),
         {{80, false}}},
        {"both tables one after the other, sorted by port",
         tcpHeader + row("00000000:1F90", anyV4, "0A") + row("0100007F:0CEA", anyV4, "0A") + tcp6Header +
             row("00000000000000000000000000000000:0016", anyV6, "0A"),
         {{22, false}, {3306, true}, {8080, false}}},
        {"a port on the loopback and on all addresses is reachable",
         tcpHeader + row("0100007F:1F90", anyV4, "0A") + tcp6Header +
             row("00000000000000000000000000000000:1F90", anyV6, "0A"),
         {{8080, false}}},
        {"a port on 127.0.0.1 and ::1 is loopback only",
         tcpHeader + row("0100007F:1F90", anyV4, "0A") + tcp6Header +
             row("00000000000000000000000001000000:1F90", anyV6, "0A"),
         {{8080, true}}},
        {"garbled rows are skipped, good ones kept",
         tcpHeader + row("0100007G:1F90", anyV4, "0A") + row("00000000:XYZW", anyV4, "0A") +
             row("000000:0050", anyV4, "0A") + row("00000000:00", anyV4, "0A") + "   7: 00000000:0050\n" +
             row("00000000:0000", anyV4, "0A") + row("00000000:01BB", anyV4, "0A"),
         {{443, false}}},
        {"a row cut in the middle", tcpHeader + "   0: 00000000:1F", {}},
        {"carriage returns and tabs", "   0:\t00000000:0050 00000000:0000 0A\r\n", {{80, false}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListeningPorts::parse(c.text), c.expected) << c.name;
}
