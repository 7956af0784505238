#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra {

// What output of a program we do not control may put on the user's screen. The `terminal` rule is a
// machine console's: guest output is copied into a real terminal emulator, and the console history
// replays it into every later window, so the guest must not reach the terminal's side channels: the clipboard
// (OSC 52), titles, hyperlinks, graphics and device-control strings. Text, the controls a login session needs
// and CSI sequences (colours, cursor movement, the size query "ESC [ 18 t" the guest relies on) pass; OSC,
// DCS, SOS, PM and APC strings are dropped whole, in their 7-bit and UTF-8 encoded C1 forms.
//
// The state carries across calls, so a sequence split over two reads is judged as one. Escape and
// CSI sequences are held back until complete and only then written whole, so the terminal is never
// left inside a sequence this filter has stopped following: every byte after a passed sequence is
// read by the terminal in its ground state, as the filter read it.
//
// The `colours` rule is a log view's, where lines are text and nothing moves a cursor: of the
// sequences only SGR (colours and text attributes, "ESC [ … m" with plain parameters) passes, and of
// the controls only tab and line feed; every other escape or control is dropped by the same parse.
class EscapeFilter {
public:
    enum class Rule { terminal, colours };
    explicit EscapeFilter(Rule rule = Rule::terminal) : m_rule(rule) {}

    // Appends to `out` what of `input` may reach the terminal.
    void filter(std::string_view input, std::string& out);

    // The longest escape or CSI sequence held back; a longer one is dropped whole.
    static constexpr std::size_t maxSequenceBytes = 256;

private:
    enum class State { ground, escape, csi, csiIgnore, string, stringEscape };

    void ground(unsigned char byte, std::string& out);
    void c1(unsigned char code);
    void startString(bool osc);
    void hold(unsigned char byte);

    bool passedControl(unsigned char byte) const;
    bool passedSequence(unsigned char final) const;

    Rule m_rule;
    State m_state = State::ground;
    // The sequence held back while it is incomplete.
    std::string m_pending;
    // Whether the string being dropped is an OSC, which BEL also ends.
    bool m_osc = false;
    // A held 0xC2: with the next byte it may encode a C1 control.
    bool m_leadC2 = false;
};

} // namespace tovra
