#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The keys a guest lets in. A machine's seed authorises the user's public keys (~/.ssh/*.pub); a user
// who has none gets a key of Tovra's own, so that SSH works on the first try. Every ssh we run names
// these keys itself: ssh reads ~/.ssh from the account's home, not from HOME, and a key outside
// ~/.ssh it would never offer.
namespace tovra::machines::GuestKeys {

// One of the user's public keys: ~/.ssh/NAME.pub (~ being HOME) and its text, trimmed.
struct UserKey {
    QString publicFile;
    QString key;
};
// Every readable, non-empty ~/.ssh/*.pub in listing order. Never fails.
QList<UserKey> userKeys();

// "<settings folder>/ssh/id_ed25519", the private half of Tovra's own key.
QString ownKey();

// Makes Tovra's own key when it does not exist yet: `ssh-keygen -t ed25519 -N ''`, the folder 0700
// and the key 0600. Safe against a second program making it at the same time. Throws VMError.
void makeOwnKey();

// The public half of Tovra's own key; empty when there is none.
QString ownPublicKey();

// The private key files ssh is to offer a machine: Tovra's own key when it exists, then each of the
// user's keys the seed authorises (the private file beside its ".pub", else the ".pub" itself, through
// which ssh picks the key from the agent). Empty when there are none.
QStringList identities();

// ssh's options naming `identities`: "-i FILE" each (a path holding "%" as "-o IdentityFile=…"), and
// "IdentitiesOnly=yes" so that ssh offers these and no others; none for an empty list.
QStringList sshOptions(const QStringList& identities);

} // namespace tovra::machines::GuestKeys
