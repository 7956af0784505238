/*
 * Strips terminal queries from one stream and terminal answers from the other, with one scanner
 * serving both directions. The scanner jumps from ESC to ESC, has the bytes there parsed into a
 * Sequence, and lets a predicate decide whether that sequence is cut out. Bytes outside a matched
 * sequence are copied through in order. Nothing is remembered between calls, so each call judges
 * only the bytes it is given.
 */
#include "TerminalQueries.h"

#include <QList>
#include <algorithm>
#include <optional>

namespace tovra::machines::TerminalQueries {

namespace {

constexpr char esc = '\x1b';

// One complete escape sequence at the start of `bytes`.
struct Sequence {
    enum class Kind { csi, osc, dcs } kind = Kind::csi;
    qsizetype length = 0;
    char prefix = 0;           // CSI: a private marker "<", "=", ">" or "?" before the parameters
    // A view into the scanned bytes, valid only as long as they are.
    QByteArrayView parameters; // CSI: the parameters less the marker; OSC and DCS: the string's body
    QByteArrayView intermediates;
    char final = 0;
};

// A string (OSC, DCS) from `start` to BEL (OSC only) or ESC "\"; none when it does not end in `bytes`.
std::optional<Sequence> string(QByteArrayView bytes, Sequence::Kind kind) {
    // Starts past the two-byte introducer. For ESC ] 11;? BEL the BEL is at index 6, giving length
    // 7 and the body "11;?".
    for (qsizetype i = 2; i < bytes.size(); ++i) {
        if (kind == Sequence::Kind::osc && bytes[i] == '\a')
            return Sequence{kind, i + 1, 0, bytes.sliced(2, i - 2), {}, 0};
        if (bytes[i] == esc) {
            // An ESC as the last byte may be half of a terminator, so the string counts as
            // unfinished.
            if (i + 1 >= bytes.size()) return std::nullopt;
            if (bytes[i + 1] == '\\') return Sequence{kind, i + 2, 0, bytes.sliced(2, i - 2), {}, 0};
            return std::nullopt; // another sequence starts inside: not a string a terminal keeps
        }
    }
    return std::nullopt;
}

std::optional<Sequence> sequenceAt(QByteArrayView bytes) {
    if (bytes.size() < 2 || bytes[0] != esc) return std::nullopt;
    if (bytes[1] == ']') return string(bytes, Sequence::Kind::osc);
    if (bytes[1] == 'P') return string(bytes, Sequence::Kind::dcs);
    if (bytes[1] != '[') return std::nullopt;
    Sequence csi;
    qsizetype i = 2;
    if (i < bytes.size() && (bytes[i] == '<' || bytes[i] == '=' || bytes[i] == '>' || bytes[i] == '?'))
        csi.prefix = bytes[i++];
    const qsizetype parameters = i;
    while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F)
        ++i;
    csi.parameters = bytes.sliced(parameters, i - parameters);
    const qsizetype intermediates = i;
    while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F)
        ++i;
    csi.intermediates = bytes.sliced(intermediates, i - intermediates);
    // Bytes from 0x80 up fail every range test here whether char is signed or not, so UTF-8 text
    // never passes for part of a sequence.
    if (i >= bytes.size() || bytes[i] < 0x40 || bytes[i] > 0x7E) return std::nullopt;
    csi.final = bytes[i];
    csi.length = i + 1;
    return csi;
}

// Gives -1 for an empty or non-numeric parameter, which matches no report number; "8;24;80" gives
// 8.
int firstParameter(QByteArrayView parameters) {
    const qsizetype end = parameters.indexOf(';');
    bool ok = false;
    const int value = (end < 0 ? parameters : parameters.first(end)).toInt(&ok);
    return ok ? value : -1;
}

bool isQuery(const Sequence& s) {
    switch (s.kind) {
    case Sequence::Kind::osc: {
        // Compares whole fields, so "11;?" is a query while a window title such as "2;ready?" is
        // not.
        const QList<QByteArray> fields = s.parameters.toByteArray().split(';');
        return std::any_of(fields.begin(), fields.end(),
                           [](const QByteArray& field) { return field == "?"; });
    }
    case Sequence::Kind::dcs:
        return s.parameters.startsWith("$q") || s.parameters.startsWith("+q");
    case Sequence::Kind::csi:
        break;
    }
    if (s.final == 'p') return s.intermediates == "$";
    if (!s.intermediates.isEmpty()) return false;
    switch (s.final) {
    case 't': {
        if (s.prefix) return false;
        const int report = firstParameter(s.parameters);
        // Other window operations share this final byte but ask nothing, such as the resize
        // "8;24;80", and must stay in the output.
        return report == 11 || (report >= 13 && report <= 16) || (report >= 18 && report <= 21);
    }
    case 'n':
        return !s.prefix || s.prefix == '?';
    case 'c':
        return (!s.prefix || s.prefix == '>' || s.prefix == '=') &&
               (s.parameters.isEmpty() || s.parameters == "0");
    case 'q':
        return s.prefix == '>';
    case 'u':
        return s.prefix == '?' && s.parameters.isEmpty();
    default:
        return false;
    }
}

bool isAnswer(const Sequence& s) {
    if (s.kind != Sequence::Kind::csi) return true;
    if (s.final == 'y') return s.intermediates == "$";
    if (!s.intermediates.isEmpty()) return false;
    switch (s.final) {
    case 't':
    case 'n':
        return true;
    case 'R':
        // Row and column come as two parameters, as in "24;80"; an R without a semicolon is kept
        // as typing.
        return (!s.prefix || s.prefix == '?') && s.parameters.contains(';');
    case 'c':
        return s.prefix == '?' || s.prefix == '>' || s.prefix == '=';
    case 'u':
        return s.prefix == '?';
    default:
        return false;
    }
}

// `copied` marks the end of the last cut. For "a", ESC [18t, "b" the cut runs from 1 to 6, and the
// tail from 6 completes "ab".
template<typename Drop> QByteArray without(QByteArrayView bytes, Drop drop) {
    QByteArray kept;
    qsizetype copied = 0;
    qsizetype at = bytes.indexOf(esc);
    if (at < 0) return bytes.toByteArray();
    kept.reserve(bytes.size());
    while (at >= 0 && at < bytes.size()) {
        const std::optional<Sequence> sequence = sequenceAt(bytes.sliced(at));
        if (sequence && drop(*sequence)) {
            kept += bytes.sliced(copied, at - copied);
            copied = at + sequence->length;
        }
        // After an ESC that starts no complete sequence the scan moves one byte, so a sequence
        // inside an unfinished string is still found.
        const qsizetype next = at + (sequence ? sequence->length : 1);
        at = next < bytes.size() ? bytes.indexOf(esc, next) : -1;
    }
    kept += bytes.sliced(copied);
    return kept;
}

} // namespace

QByteArray withoutQueries(QByteArrayView output) {
    return without(output, isQuery);
}

QByteArray withoutAnswers(QByteArrayView input) {
    return without(input, isAnswer);
}

} // namespace tovra::machines::TerminalQueries
