#pragma once

#include "machines/library/records/VMConfig.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The OpenSSH client configuration that lets `ssh tovra-<id>`, scp, rsync and editors' remote modes
// reach a machine from any terminal: one `ssh_config` per machine folder, and one Include line for
// all of them in the user's ~/.ssh/config, added only when the user asks.
namespace tovra::machines::SSHConfig {

// "tovra-<id>": the Host name of the entry, also the HostKeyAlias under which its key is kept.
QString hostAlias(const QString& id);

// What an entry needs to reach a running machine.
struct Endpoint {
    QString hostName;   // "127.0.0.1" with user networking, the leased address on a bridge
    quint16 port = 22;  // the forwarded loopback port with user networking
    QString knownHosts; // the program's known-hosts file
    QStringList identities; // the key files to offer (GuestKeys::identities()); none: ssh's own choice
    bool pinned = false; // the guest's host keys are in `knownHosts`: ssh insists on them
};

// The text of a machine's `ssh_config`. Paths are quoted, so a home folder with spaces works.
QByteArray entry(const VMConfig& config, const Endpoint& endpoint);
// Writes it atomically into the machine's folder, mode 0600. Throws VMError.
void write(const QString& machineFolder, const VMConfig& config, const Endpoint& endpoint);

// `Include "<vms folder>/*/ssh_config"`.
QByteArray includeLine(const QString& vmsFolder);

// `existing` (the user's ~/.ssh/config, any line endings) with `line` as its first directive, in the
// file's own line ending: an Include after a Host or Match block would belong to that block. None
// when the file already includes exactly that line.
std::optional<QByteArray> withInclude(const QByteArray& existing, const QByteArray& line);

// What adding the Include line to the user's configuration came to.
struct IncludeOutcome {
    enum class Kind { added, alreadyThere, refused } kind = Kind::refused;
    QString message; // refused: why, in the user's words
};

// Adds `includeLine(vmsFolder)` to `<sshFolder>/config`: made 0600 when new (the folder 0700), else
// rewritten atomically keeping its owner and mode. A file that is a link or not writable is never
// touched. `check` (for example `ssh -G tovra-<id>`) runs afterwards; when it fails the file is put
// back as it was and the outcome is refused.
IncludeOutcome addInclude(const QString& sshFolder, const QString& vmsFolder,
                          const std::function<bool(QString* error)>& check = {});

} // namespace tovra::machines::SSHConfig
