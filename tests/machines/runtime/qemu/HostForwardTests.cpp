/*
 * Checks the text side of host port forwarding, from the monitor commands built for a guest and
 * host port pair to the reading of QEMU's JSON reply, and then the probe of a host port against a
 * real listening socket. No QEMU runs here: the replies are literals, so the expected strings fix
 * the exact wording that callers get.
 */
#include "machines/runtime/qemu/HostForward.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace tovra::machines;

TEST(HostForward, MonitorCommandsListenOnTheLoopbackOnly) {
    // The pair is guest port first, host port second: {80, 8080} listens on 8080 and leads to 80
    // in the guest.
    EXPECT_EQ(HostForward::rule({80, 8080}), "tcp:127.0.0.1:8080-:80");
    EXPECT_EQ(HostForward::addCommand({80, 8080}), "hostfwd_add net0 tcp:127.0.0.1:8080-:80");
    // Removal names only the listening side, so the guest part "-:80" is left out.
    EXPECT_EQ(HostForward::removeCommand({80, 8080}), "hostfwd_remove net0 tcp:127.0.0.1:8080");
}

// human-monitor-command succeeds at the QMP level even when the monitor command failed: its text
// says how it went (the answers as QEMU 7.2 gives them).
TEST(HostForward, TheMonitorsTextSaysWhetherTheCommandWasDone) {
    using HostForward::Command;
    struct Case {
        Command command;
        const char* answer;
        // Empty means the command was done; otherwise the words to report, with the trailing
        // "\r\n" trimmed.
        std::optional<QString> failure;
    };
    // An error's "desc" is passed on, with a fixed sentence when it is missing; a "return" that is
    // not a string counts as no answer.
    const Case cases[] = {
        {Command::add, R"({"return": ""})", std::nullopt},
        {Command::add, R"({"return": "\r\n"})", std::nullopt},
        {Command::add, R"({"return": "Could not set up host forwarding rule 'tcp:127.0.0.1:8080-:80'\r\n"})",
         QStringLiteral("Could not set up host forwarding rule 'tcp:127.0.0.1:8080-:80'")},
        // Only a removal says what it did when it worked.
        {Command::add, R"({"return": "host forwarding rule for tcp:127.0.0.1:8080 removed\r\n"})",
         QStringLiteral("host forwarding rule for tcp:127.0.0.1:8080 removed")},
        {Command::remove, R"({"return": "host forwarding rule for tcp:127.0.0.1:8080 removed\r\n"})",
         std::nullopt},
        {Command::remove, R"({"return": ""})", std::nullopt},
        {Command::remove, R"({"return": "host forwarding rule for tcp:127.0.0.1:8080 not found\r\n"})",
         QStringLiteral("host forwarding rule for tcp:127.0.0.1:8080 not found")},
        {Command::remove, R"({"return": "invalid format\r\n"})", QStringLiteral("invalid format")},
        {Command::add, R"({"error": {"class": "GenericError", "desc": "Device 'net0' not found"}})",
         QStringLiteral("Device 'net0' not found")},
        {Command::remove, R"({"error": {"class": "GenericError"}})", QStringLiteral("QEMU refused the command")},
        {Command::add, R"({"return": {}})", QStringLiteral("QEMU gave no answer to the command")},
        {Command::remove, R"({})", QStringLiteral("QEMU gave no answer to the command")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostForward::failure(QJsonDocument::fromJson(c.answer).object(), c.command), c.failure)
            << c.answer;
}

TEST(HostForward, APortHeldByAnotherProgramIsNotFree) {
    QTcpServer holder;
    // Port 0 lets the system pick an unused port, so the test depends on no fixed number.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    QString why;
    EXPECT_FALSE(HostForward::portIsFree(holder.serverPort(), &why));
    EXPECT_EQ(why, QStringLiteral("Port %1 is already in use on this computer").arg(holder.serverPort()));
    // Kept before closing, since serverPort() gives 0 once the server no longer listens.
    const quint16 port = holder.serverPort();
    holder.close();
    EXPECT_TRUE(HostForward::portIsFree(port));
}
