#pragma once

#include "machines/library/access/HostKeys.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace tovra::machines {

// Picks the guest's SSH host keys out of its console output: cloud-init prints them at first boot
// between "-----BEGIN SSH HOST KEY KEYS-----" and "-----END SSH HOST KEY KEYS-----". Output arrives in
// pieces of any size, lines end in CR LF on a serial line, and other output (kernel messages, a
// login prompt) may run through the block; only a block read to its end line counts, and within it
// only lines that are whole keys.
class HostKeyReader {
public:
    // Takes the next piece of output; true when it completed a block with at least one key.
    bool feed(QByteArrayView bytes);
    // The keys of the last completed block.
    const QList<HostKeys::Key>& keys() const { return m_keys; }

    // A line longer than this is no key line (an RSA key of 16384 bits is about 2.8 KB); it is
    // skipped without being held.
    static constexpr qsizetype lineLimit = 16384;
    // A block holds one key per type the guest's SSH server has (four or so); the keys after this
    // many are passed over, so a guest printing keys without end holds nothing more.
    static constexpr qsizetype keyLimit = 16;

private:
    bool line(QByteArrayView text);

    QByteArray m_line;
    bool m_skipping = false; // inside an overlong line
    bool m_inBlock = false;
    QList<HostKeys::Key> m_block;
    QList<HostKeys::Key> m_keys;
};

} // namespace tovra::machines
