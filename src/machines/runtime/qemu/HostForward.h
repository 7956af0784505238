#pragma once

#include "machines/library/records/PortForward.h"

#include <QJsonObject>
#include <QString>
#include <optional>

// Port forwards of QEMU's user-mode network: the rule on the command line at start, and the monitor
// commands that add and remove one while the guest runs. Every rule listens on 127.0.0.1 only.
namespace tovra::machines::HostForward {

// The network device every machine's card is attached to.
inline constexpr const char* netdev = "net0";

// "tcp:127.0.0.1:8080-:80", for `hostfwd=` and `hostfwd_add`.
QString rule(const PortForward& forward);
// The command lines for QMP's human-monitor-command.
QString addCommand(const PortForward& forward);
QString removeCommand(const PortForward& forward);

enum class Command { add, remove };

// What a human-monitor-command answer to `command` says: none when it did what it was asked, else
// QEMU's words. The monitor answers a failed hostfwd_add with {"return": "<text>"}, not an error, so
// any text is a failure there; hostfwd_remove always answers, "host forwarding rule for … removed"
// when it did and "… not found" when not.
std::optional<QString> failure(const QJsonObject& answer, Command command);

// Whether 127.0.0.1:`port` can be listened on right now; `error` gets why not.
bool portIsFree(quint16 port, QString* error = nullptr);

} // namespace tovra::machines::HostForward
