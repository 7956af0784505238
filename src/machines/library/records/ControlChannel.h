#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <sys/types.h>

// How other programs of the user (the `tovra` command) ask the TovraMachines that owns a VMs folder
// to start, stop or show its machines: one Unix socket in the run folder, one JSON object per line
// each way. A running machine belongs to that one process, so nothing else ever starts QEMU for it.
// The socket is 0600 in the 0700 run folder, and both ends also check that the other runs as the
// same user (SO_PEERCRED): a folder's mode can be changed, a peer's credentials cannot be faked.
namespace tovra::machines::ControlChannel {

// "<run folder>/<tag>.control" for the VMs folder (empty: VMLibrary::directory()).
QString socketPath(const QString& vmsFolder = {});

// The uid of the process at the other end of the connected Unix socket `fd`; none when the kernel
// does not say.
std::optional<uid_t> peerUid(int fd);

// Requests: {"command": "list"}, {"command": "start", "id": ID, "discardChanges": BOOL},
// {"command": "stop", "id": ID, "force": BOOL}, {"command": "open"}, {"command": "forward", "id": ID,
// "guestPort": N, "hostPort": N}, {"command": "unforward", "id": ID, "hostPort": N} and
// {"command": "reload", "id": ID} (a stopped machine's record changed on disk under its lock) and
// {"command": "console", "id": ID} (serve a running machine's console on its socket now). Every
// answer has "ok" (bool); a refused one carries "error", the text a user reads; "list" answers
// "machines": [{"id", "state", "message", "sshPort", "address", "discardsChanges"}].
inline constexpr auto commandKey = "command";

// One message as it goes over the socket: compact JSON and a line feed.
QByteArray encode(const QJsonObject& message);
// The complete line at the front of `buffer`, taken out of it; none while the line is incomplete.
// A line that is not a JSON object comes back as an empty object.
std::optional<QJsonObject> takeMessage(QByteArray& buffer);
// A line longer than this ends the connection: a request is a few dozen bytes.
inline constexpr qsizetype maxLineBytes = 64 * 1024;

} // namespace tovra::machines::ControlChannel
