#include "HostKeyReader.h"

namespace tovra::machines {

namespace {

constexpr QByteArrayView beginLine = "-----BEGIN SSH HOST KEY KEYS-----";
constexpr QByteArrayView endLine = "-----END SSH HOST KEY KEYS-----";

} // namespace

bool HostKeyReader::feed(QByteArrayView bytes) {
    bool completed = false;
    while (!bytes.isEmpty()) {
        if (!m_inBlock && !m_skipping && m_line.isEmpty()) {
            // Outside a block only the begin line matters, and a console runs through here for as
            // long as the machine does: the whole lines before the one with the marker (all of
            // them, when none has it) are passed over with one search and held nowhere.
            const qsizetype lastNewline = bytes.lastIndexOf('\n');
            if (lastNewline >= 0) {
                const qsizetype marker = bytes.first(lastNewline).indexOf(beginLine);
                if (marker < 0) {
                    bytes = bytes.sliced(lastNewline + 1);
                    continue;
                }
                bytes = bytes.sliced(bytes.first(marker).lastIndexOf('\n') + 1);
            }
        }
        const qsizetype newline = bytes.indexOf('\n');
        const QByteArrayView piece = newline < 0 ? bytes : bytes.first(newline);
        if (!m_skipping) {
            if (m_line.size() + piece.size() > lineLimit) {
                m_line.resize(0);
                m_skipping = true;
            } else {
                m_line += piece;
            }
        }
        if (newline < 0) break;
        if (!m_skipping && line(m_line)) completed = true;
        // Emptied, not freed: the next line reuses the room.
        m_line.resize(0);
        m_skipping = false;
        bytes = bytes.sliced(newline + 1);
    }
    return completed;
}

bool HostKeyReader::line(QByteArrayView text) {
    // The markers may follow a prefix (older cloud-init tags its console lines "ec2: ").
    const QByteArrayView trimmed = text.trimmed();
    if (trimmed.endsWith(beginLine)) {
        // A block begun again (a reboot part-way through) starts over.
        m_inBlock = true;
        m_block.clear();
        return false;
    }
    if (!m_inBlock) return false;
    if (trimmed.endsWith(endLine)) {
        m_inBlock = false;
        if (m_block.isEmpty()) return false;
        m_keys = m_block;
        m_block.clear();
        return true;
    }
    if (m_block.size() >= keyLimit) return false;
    if (const std::optional<HostKeys::Key> key = HostKeys::parse(trimmed); key && !m_block.contains(*key))
        m_block.append(*key);
    return false;
}

} // namespace tovra::machines
