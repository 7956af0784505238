#pragma once

#include "machines/library/records/VMConfig.h"

#include <QString>
#include <QStringList>

// The ssh command line that reaches a machine. With user-mode networking the guest's port 22 is
// forwarded to a loopback port, so ssh goes to 127.0.0.1 on that port and records the host key under
// the machine's own alias: one known_hosts file then serves every machine, whatever port it got. On a
// bridge the alias is the same, so a guest that took the machine's address is refused.
namespace tovra::machines::SSHCommand {

// "UserKnownHostsFile=" with `knownHostsFile` quoted for ssh, so that a path with spaces, quotes or
// "%" names that one file.
QString knownHostsOption(const QString& knownHostsFile);

// The options and destination after any options of the caller's: ["-p", P, "-o",
// "HostKeyAlias=tovra-ID", "-l", USER, "127.0.0.1"] with a forwarded port, ["-o", "HostKeyAlias=tovra-ID",
// "-l", USER, ADDRESS] otherwise: the machine's host key is known under its alias in every mode.
QStringList destination(const VMConfig& config, const QString& address, quint16 forwardedPort);

// The terminal's command: "ssh" checking the machine's key in `knownHostsFile`: strictly when the
// keys the guest printed at first boot are `pinned` there, otherwise accepting a new one; offering
// the key files `identities` (GuestKeys::identities()) and only them, when there are any.
QStringList interactive(const VMConfig& config, const QString& address, quint16 forwardedPort,
                        const QString& knownHostsFile, bool pinned = false,
                        const QStringList& identities = {});

// "StrictHostKeyChecking=yes" when the machine's keys are pinned, "…=accept-new" otherwise.
QString hostKeyChecking(bool pinned);

// What "Copy SSH Command" puts on the clipboard: the machine's entry by name.
QString byName(const VMConfig& config);

// How long a failed ssh's message stays on screen, as a console client's does.
inline constexpr int failurePauseSeconds = 3;

// `command` (an ssh command line) run by /bin/sh so that when ssh itself fails (status 255) its
// message stays readable for failurePauseSeconds before the terminal window closes; the exit
// status is ssh's.
QStringList keptReadableOnFailure(const QStringList& command);

} // namespace tovra::machines::SSHCommand
