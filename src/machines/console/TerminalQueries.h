#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The escape sequences by which a program asks the terminal something, and the terminal's answers,
// which come back as if typed. The console's guest asks at every prompt (the size, "ESC [ 18 t"):
// a query replayed from the history, or answered by every window at once, would type those answers
// into the guest. Only complete 7-bit sequences count; anything cut short is passed as it is.
namespace tovra::machines::TerminalQueries {

// `output` less the queries a terminal would answer: the window reports (CSI 11, 13, 14, 15, 16,
// 18, 19, 20, 21 t), the device status reports (CSI n, CSI ? n), device attributes (CSI c, CSI > c,
// CSI = c), the version (CSI > q), mode reports (CSI $ p), the keyboard flags (CSI ? u), colour and
// clipboard queries (OSC with a "?" field) and the setting and capability requests (DCS $ q, DCS + q).
QByteArray withoutQueries(QByteArrayView output);

// `input` less the answers a terminal gives to those queries: CSI sequences ending in t, n, R
// (the cursor position), c with a "?", ">" or "=" (device attributes), $ y (a mode's state) and ? u
// (keyboard flags), and every OSC and DCS string. Keys never arrive as any of these, except F3 with
// a modifier (CSI 1 ; m R), which reads as a cursor position.
QByteArray withoutAnswers(QByteArrayView input);

} // namespace tovra::machines::TerminalQueries
