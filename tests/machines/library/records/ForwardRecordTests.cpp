#include "machines/library/records/ForwardRecord.h"

#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>

using tovra::machines::PortForward;
namespace ForwardRecord = tovra::machines::ForwardRecord;

namespace {

// A port nothing listens on at this moment, found as the system hands them out.
quint16 freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

// Whether a forward could open `port` on the loopback now.
bool canOpen(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

} // namespace

// The local port offered for a guest port: its own number when free, else one the system hands
// out that no other forward holds and that a listener could take.
TEST(ForwardRecord, ProposesTheGuestsOwnPortOnlyWhenNothingHoldsIt) {
    const quint16 port = freePort();
    ASSERT_GE(port, 1024);
    EXPECT_EQ(ForwardRecord::proposedHostPort(port, {}), port);

    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, port));
    const quint16 kept = freePort();
    ASSERT_GE(kept, 1024);
    const struct {
        const char* why;
        quint16 guestPort;
        QList<PortForward> taken;
    } cases[] = {
        {"a program listens on it", port, {}},
        {"a stopped machine's forward keeps it", kept, {{80, kept}}},
        {"a privileged port", 22, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const quint16 proposed = ForwardRecord::proposedHostPort(c.guestPort, c.taken);
        EXPECT_NE(proposed, 0);
        EXPECT_NE(proposed, c.guestPort);
        EXPECT_GE(proposed, 1024);
        for (const PortForward& forward : c.taken) EXPECT_NE(proposed, forward.hostPort);
        EXPECT_TRUE(canOpen(proposed)) << proposed;
    }
}
