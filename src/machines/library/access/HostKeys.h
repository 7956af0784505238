#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

// A machine's SSH host keys, pinned in the program's known-hosts file under the machine's alias before
// anything connects, so that the first connection is already checked rather than trusted.
namespace tovra::machines::HostKeys {

struct Key {
    QByteArray type; // "ssh-ed25519", "ecdsa-sha2-nistp256", …
    QByteArray blob; // base64, as in known-hosts and authorized-keys lines

    bool operator==(const Key&) const = default;
};

// One public-key line, "<type> <base64> [comment]". None unless the type is one ssh accepts as a host
// key and the base64 decodes to a key of that same type: console lines are noisy, and a half-printed
// or mangled key must never be pinned.
std::optional<Key> parse(QByteArrayView line);

// `knownHosts` (the file's text) without its lines for `alias`, plain or hashed, followed by one line
// per key for it.
QByteArray replaced(const QByteArray& knownHosts, const QString& alias, const QList<Key>& keys);

// Replaces the alias's lines in the known-hosts file atomically (0600 when new). Throws VMError.
void pin(const QString& knownHostsFile, const QString& alias, const QList<Key>& keys);

// The machine folder's record of what was pinned: the keys, or none to say a boot went by without them.
void record(const QString& machineFolder, const QList<Key>& keys);
// Whether the machine's keys are pinned, so ssh may insist on them.
bool pinned(const QString& machineFolder);
// Whether any boot of the machine has been seen through to SSH, with its keys or without.
bool recorded(const QString& machineFolder);

} // namespace tovra::machines::HostKeys
