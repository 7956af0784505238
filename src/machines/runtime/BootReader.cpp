#include "BootReader.h"

#include "BootPatterns.h"

#include <cstring>

namespace tovra::machines {

namespace {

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
    // The whole lines between the first and the last line end: a flood of output that holds none
    // of the table's needles is passed over in a few memmem calls instead of line by line.
    const QByteArrayView middle(firstEnd + 1, lastEnd + 1);
    if (!middle.isEmpty() && holdsNeedle(middle)) {
        const char* line = middle.data();
        while (line < lastEnd + 1) {
            const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', size_t(lastEnd + 1 - line)));
            append(QByteArrayView(line, lineEnd));
            endLine();
            line = lineEnd + 1;
        }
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
