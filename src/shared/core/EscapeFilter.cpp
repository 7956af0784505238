#include "EscapeFilter.h"

namespace tovra {

namespace {

constexpr unsigned char esc = 0x1b, bel = 0x07, can = 0x18, sub = 0x1a;

bool isControl(unsigned char byte) {
    return byte < 0x20;
}

} // namespace

bool EscapeFilter::passedControl(unsigned char byte) const {
    // A line of a log is text: tab and line feed, nothing that moves or rings.
    if (m_rule == Rule::colours) return byte == '\t' || byte == '\n';
    // C0 controls act on the terminal's screen alone, except ENQ, which asks the terminal to type its
    // answerback message into the session.
    return byte != 0x05;
}

bool EscapeFilter::passedSequence(unsigned char final) const {
    if (m_rule == Rule::terminal) return true;
    // SGR with digits and separators only: no private marker ("ESC [ ? … m") or intermediate byte.
    if (final != 'm') return false;
    for (std::size_t i = 2; i < m_pending.size(); ++i) {
        const char c = m_pending[i];
        if (!(c >= '0' && c <= '9') && c != ';' && c != ':') return false;
    }
    return m_pending.size() >= 2 && m_pending[1] == '[';
}

void EscapeFilter::filter(std::string_view input, std::string& out) {
    out.reserve(out.size() + input.size());
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        switch (m_state) {
        case State::ground:
            ground(byte, out);
            break;
        case State::escape:
            if (byte == esc) {
                m_pending.assign(1, char(esc));
            } else if (byte == can || byte == sub) {
                m_pending.clear();
                m_state = State::ground;
            } else if (isControl(byte)) {
                // Carried out by the terminal without leaving the sequence; nothing of it was written yet.
                if (passedControl(byte)) out += char(byte);
            } else if (byte >= 0x80 || byte == 0x7f) {
                m_pending.clear();
                m_state = State::ground;
                if (byte != 0x7f) ground(byte, out);
            } else if (m_pending.size() == 1 && byte == '[') {
                hold(byte);
                m_state = State::csi;
            } else if (m_pending.size() == 1 &&
                       (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_')) {
                startString(byte == ']');
            } else if (m_pending.size() == 1 && byte == '\\') {
                // A string terminator on its own ends nothing the terminal was shown.
                m_pending.clear();
                m_state = State::ground;
            } else if (byte < 0x30) {
                hold(byte); // an intermediate byte
            } else {
                m_pending += char(byte);
                // A two-byte sequence (ESC 7, ESC c, …) is never a colour.
                if (m_rule == Rule::terminal) out += m_pending;
                m_pending.clear();
                m_state = State::ground;
            }
            break;
        case State::csi:
        case State::csiIgnore:
            if (byte == esc) {
                m_pending.assign(1, char(esc));
                m_state = State::escape;
            } else if (byte == can || byte == sub) {
                m_pending.clear();
                m_state = State::ground;
            } else if (isControl(byte)) {
                if (passedControl(byte)) out += char(byte);
            } else if (byte >= 0x40 && byte <= 0x7e) {
                if (m_state == State::csi && passedSequence(byte)) out += m_pending + char(byte);
                m_pending.clear();
                m_state = State::ground;
            } else if (m_state == State::csiIgnore || byte == 0x7f) {
                // dropped with the sequence
            } else if (byte >= 0x80) {
                // Not part of any CSI: the sequence is dropped up to its final byte.
                m_pending.clear();
                m_state = State::csiIgnore;
            } else {
                // A parameter byte after an intermediate one makes the sequence malformed.
                const bool afterIntermediate = static_cast<unsigned char>(m_pending.back()) < 0x30;
                if (byte >= 0x30 && afterIntermediate) {
                    m_pending.clear();
                    m_state = State::csiIgnore;
                } else {
                    hold(byte);
                }
            }
            break;
        case State::string:
            if (m_leadC2) {
                m_leadC2 = false;
                if (byte == 0x9c) { // ST as a UTF-8 encoded C1 control
                    m_state = State::ground;
                    break;
                }
            }
            if (byte == esc)
                m_state = State::stringEscape;
            else if (byte == can || byte == sub || (byte == bel && m_osc))
                m_state = State::ground;
            else if (byte == 0xc2)
                m_leadC2 = true;
            break;
        case State::stringEscape:
            // ESC ends the string whatever follows; "ESC \" is the terminator itself, anything else
            // starts a new sequence.
            if (byte == '\\') {
                m_state = State::ground;
            } else {
                m_pending.assign(1, char(esc));
                m_state = State::escape;
                filter(std::string_view(&c, 1), out);
            }
            break;
        }
    }
}

void EscapeFilter::ground(unsigned char byte, std::string& out) {
    if (m_leadC2) {
        m_leadC2 = false;
        if (byte >= 0x80 && byte <= 0x9f) {
            c1(byte);
            return;
        }
        // Only with its continuation byte: a lone lead byte written now could pair with a byte
        // written later into a C1 control the filter never saw.
        if (byte >= 0xa0 && byte <= 0xbf) {
            out += char(0xc2);
            out += char(byte);
            return;
        }
    }
    if (byte == esc) {
        m_pending.assign(1, char(esc));
        m_state = State::escape;
    } else if (byte == 0xc2) {
        m_leadC2 = true;
    } else if (byte == 0x7f && m_rule == Rule::colours) {
        // DEL erases on some terminals: nothing a line of text holds.
    } else if (!isControl(byte) || passedControl(byte)) {
        out += char(byte);
    }
}

void EscapeFilter::c1(unsigned char code) {
    switch (code) {
    case 0x9b: // CSI, held in its 7-bit form
        m_pending = "\x1b[";
        m_state = State::csi;
        break;
    case 0x90: // DCS
    case 0x98: // SOS
    case 0x9e: // PM
    case 0x9f: // APC
        startString(false);
        break;
    case 0x9d: // OSC
        startString(true);
        break;
    default: // the other C1 controls move the cursor or change modes in ways a console never needs
        break;
    }
}

void EscapeFilter::startString(bool osc) {
    m_pending.clear();
    m_osc = osc;
    m_leadC2 = false;
    m_state = State::string;
}

void EscapeFilter::hold(unsigned char byte) {
    if (m_pending.size() >= maxSequenceBytes) {
        // Longer than any sequence a console uses: dropped up to its end.
        m_pending.clear();
        m_state = m_state == State::csi ? State::csiIgnore : State::ground;
        return;
    }
    m_pending += char(byte);
}

} // namespace tovra
