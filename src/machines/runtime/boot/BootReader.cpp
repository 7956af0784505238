#include "BootReader.h"

#include "BootPatterns.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The portable look: where the first possible needle starts in `bytes`, or where the look stopped
// short of the end, the last bytes being left to firstCandidate.
qsizetype firstCandidatePortable(QByteArrayView bytes) {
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
    return i;
}

#if defined(__x86_64__)
// The same look 32 bytes at a time with AVX2, for any number of needles up to eight: each byte
// is looked up by its two halves in tables that say which needles may start with it (a bit per
// needle), the byte after it likewise for the needles' second bytes, and a position is a candidate
// when some needle's bit survives all four. A few instructions per 32 bytes, where the portable
// look spends a few per needle per 16. Stops as the portable look does.
struct NibbleTables {
    alignas(32) unsigned char firstLow[32] = {}, firstHigh[32] = {}, secondLow[32] = {}, secondHigh[32] = {};
    bool fits = false;
};

const NibbleTables& nibbleTables() {
    static const NibbleTables t = [] {
        NibbleTables made;
        const auto needles = BootPatterns::needles();
        made.fits = needles.size() <= 8;
        for (size_t k = 0; k < needles.size() && made.fits; ++k) {
            const auto first = static_cast<unsigned char>(needles[k][0]);
            const auto second = static_cast<unsigned char>(needles[k][1]);
            const auto bit = static_cast<unsigned char>(1u << k);
            // The tables are the same in both 16-byte lanes: the lookup works per lane.
            for (int lane = 0; lane < 32; lane += 16) {
                made.firstLow[lane + (first & 15)] |= bit;
                made.firstHigh[lane + (first >> 4)] |= bit;
                made.secondLow[lane + (second & 15)] |= bit;
                made.secondHigh[lane + (second >> 4)] |= bit;
            }
        }
        return made;
    }();
    return t;
}

__attribute__((target("avx2"))) qsizetype firstCandidateAVX2(QByteArrayView bytes) {
    const NibbleTables& t = nibbleTables();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    const __m256i firstLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.firstLow));
    const __m256i firstHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.firstHigh));
    const __m256i secondLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.secondLow));
    const __m256i secondHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.secondHigh));
    const __m256i low = _mm256_set1_epi8(15);
    qsizetype i = 0;
    for (; i + 33 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        const __m256i first = _mm256_and_si256(
            _mm256_shuffle_epi8(firstLow, _mm256_and_si256(a, low)),
            _mm256_shuffle_epi8(firstHigh, _mm256_and_si256(_mm256_srli_epi16(a, 4), low)));
        const __m256i second = _mm256_and_si256(
            _mm256_shuffle_epi8(secondLow, _mm256_and_si256(b, low)),
            _mm256_shuffle_epi8(secondHigh, _mm256_and_si256(_mm256_srli_epi16(b, 4), low)));
        const __m256i hit = _mm256_and_si256(first, second);
        if (!_mm256_testz_si256(hit, hit)) {
            const auto empty = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
            return i + std::countr_zero(~empty);
        }
    }
    return i;
}
#endif

// Where the first possible needle starts in `bytes`, or -1.
qsizetype firstCandidate(QByteArrayView bytes) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2") && nibbleTables().fits;
    const qsizetype i = wide ? firstCandidateAVX2(bytes) : firstCandidatePortable(bytes);
#else
    const qsizetype i = firstCandidatePortable(bytes);
#endif
    // Either look stops at a candidate, confirmed here, or short of the end: then the tail, a
    // needle starting in the last few bytes, byte by byte.
    const char* p = bytes.data();
    for (qsizetype at = i; at + 1 < bytes.size(); ++at) {
        for (const QByteArrayView& needle : BootPatterns::needles())
            if (p[at] == needle[0] && p[at + 1] == needle[1]) return at;
    }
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
