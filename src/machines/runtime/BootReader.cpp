#include "BootReader.h"

#include "BootPatterns.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tovra::machines {

namespace {

// Whether `bytes` may hold one of the table's needles: a look for the first two bytes of each, 16
// bytes at a time (SSE2 on x86-64, NEON on ARM, through the compiler's vector types). A flood of
// console output that holds none of them costs about one pass over the bytes; a hit is confirmed
// needle by needle.
using Vector = unsigned char __attribute__((vector_size(16)));

struct Prefixes {
    std::vector<std::pair<Vector, Vector>> splat; // first and second byte of each needle, 16 times
};

const Prefixes& prefixes() {
    static const Prefixes p = [] {
        Prefixes made;
        for (const QByteArrayView& needle : BootPatterns::needles()) {
            Vector first, second;
            for (int i = 0; i < 16; ++i) {
                first[i] = static_cast<unsigned char>(needle[0]);
                second[i] = static_cast<unsigned char>(needle[1]);
            }
            made.splat.push_back({first, second});
        }
        return made;
    }();
    return p;
}

// Where the first possible needle starts in `bytes`, or -1.
qsizetype firstCandidate(QByteArrayView bytes) {
    const char* p = bytes.data();
    const qsizetype n = bytes.size();
    const auto& pairs = prefixes().splat;
    qsizetype i = 0;
    for (; i + 17 <= n; i += 16) {
        Vector a, b;
        std::memcpy(&a, p + i, 16);
        std::memcpy(&b, p + i + 1, 16);
        Vector hit = {};
        for (const auto& [first, second] : pairs)
            hit |= Vector((a == first) & (b == second));
        std::uint64_t words[2];
        std::memcpy(words, &hit, 16);
        if (words[0] | words[1]) {
            for (int k = 0; k < 16; ++k)
                if (hit[k]) return i + k;
        }
    }
    // The tail: a needle starting in the last 16 bytes.
    for (; i + 1 < n; ++i)
        for (const QByteArrayView& needle : BootPatterns::needles())
            if (p[i] == needle[0] && p[i + 1] == needle[1]) return i;
    return -1;
}

bool holdsNeedle(QByteArrayView bytes) {
    for (const QByteArrayView& needle : BootPatterns::needles())
        if (::memmem(bytes.data(), size_t(bytes.size()), needle.data(), size_t(needle.size()))) return true;
    return false;
}

} // namespace

void BootReader::reach(BootStage stage) {
    if (stage <= m_stage) return;
    m_stage = stage;
    if (onStage) onStage(stage);
}

void BootReader::feed(QByteArrayView bytes) {
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    const char* firstEnd = static_cast<const char*>(std::memchr(begin, '\n', size_t(bytes.size())));
    if (!firstEnd) {
        append(bytes);
        checkPartialLine();
        return;
    }
    append(QByteArrayView(begin, firstEnd));
    endLine();

    const char* lastEnd = static_cast<const char*>(::memrchr(firstEnd, '\n', size_t(end - firstEnd)));
    // The whole lines between the first and the last line end: only a line where one of the
    // table's needles may start is read at all, so a flood of other output costs one quick pass.
    const char* scan = firstEnd + 1;
    const char* middleEnd = lastEnd + 1;
    while (scan < middleEnd) {
        const qsizetype at = firstCandidate(QByteArrayView(scan, middleEnd));
        if (at < 0) break;
        const char* candidate = scan + at;
        const auto* before = static_cast<const char*>(::memrchr(scan, '\n', size_t(candidate - scan)));
        const char* lineStart = before ? before + 1 : scan;
        const auto* lineEnd = static_cast<const char*>(std::memchr(candidate, '\n', size_t(middleEnd - candidate)));
        append(QByteArrayView(lineStart, lineEnd));
        endLine();
        scan = lineEnd + 1;
    }
    append(QByteArrayView(lastEnd + 1, end));
    checkPartialLine();
}

void BootReader::append(QByteArrayView bytes) {
    if (m_escape == Escape::none && !std::memchr(bytes.data(), 0x1b, size_t(bytes.size()))) {
        const qsizetype room = lineLimit - m_line.size();
        if (room > 0) m_line.append(bytes.first(std::min(room, bytes.size())));
        return;
    }
    // Escape sequences: CSI (ESC [ … final byte), strings such as OSC (ESC ] … BEL or ESC \), and
    // two-byte ones (ESC c). What they do to the screen does not matter for reading a line.
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (m_escape) {
        case Escape::none:
            if (u == 0x1b)
                m_escape = Escape::escape;
            else if (m_line.size() < lineLimit)
                m_line.append(c);
            break;
        case Escape::escape:
            m_escape = u == '[' ? Escape::csi : (u == ']' || u == 'P') ? Escape::string : Escape::none;
            break;
        case Escape::csi:
            if (u >= 0x40 && u <= 0x7e) m_escape = Escape::none;
            break;
        case Escape::string:
            if (u == 0x07 || u == '\\') m_escape = Escape::none;
            break;
        }
    }
}

void BootReader::endLine() {
    m_escape = Escape::none;
    consider(m_line);
    m_line.clear();
}

void BootReader::checkPartialLine() {
    // Only a prompt stays without a line end: nothing else is worth a look before the line ends.
    if (m_line.endsWith(' ') || m_line.endsWith(':')) consider(m_line);
}

void BootReader::consider(QByteArrayView line) {
    if (line.isEmpty()) return;
    QByteArray cleaned;
    if (line.contains('\r')) {
        // Carriage returns end lines on a terminal and rewrite them in progress displays; what
        // follows the last one is what the line ends up saying.
        cleaned = line.toByteArray();
        while (cleaned.endsWith('\r'))
            cleaned.chop(1);
        const qsizetype last = cleaned.lastIndexOf('\r');
        if (last >= 0) cleaned.remove(0, last + 1);
        line = cleaned;
    }
    if (!holdsNeedle(line)) return;
    if (const std::optional<BootStage> stage = BootPatterns::match(line)) reach(*stage);
}

} // namespace tovra::machines
