// What of a guest's output reaches the user's terminal: each kind of sequence whole, and the same
// stream cut at every byte (a sequence split over two reads must be judged as one).
#include "machines/console/ConsoleFilter.h"

#include <gtest/gtest.h>

using tovra::machines::ConsoleFilter;

namespace {

struct Case {
    const char* what;
    std::string guest;
    std::string shown;
};

// Keeps zero bytes inside a literal: the compiler passes the full length, whereas building a
// string from a plain pointer stops at the first zero. "a\x00\x03"_b has three bytes, not one.
std::string operator""_b(const char* text, std::size_t size) {
    return std::string(text, size);
}

// The parameter digits alone fill the bound, so the introducer and the final "m" take the sequence
// past it. It must stay above the table, which uses it while being initialised.
const std::string longCsi = "\x1b[" + std::string(ConsoleFilter::maxSequenceBytes, '1') + "m";

// Some literals are broken in two because a hex escape takes in every hex digit after it: "\x1c"
// followed directly by "b" would be read as one escape.
const Case cases[] = {
    {"plain text, UTF-8 and the session's controls", "a\xc3\xa9\xe2\x80\x94\r\n\t\b\a\v\f z"_b,
     "a\xc3\xa9\xe2\x80\x94\r\n\t\b\a\v\f z"_b},
    {"other C0 controls, but not ENQ's answerback",
     "a\x00\x03\x05\x0e\x0f\x18\x1a\x1c"
     "b"_b,
     "a\x00\x03\x0e\x0f\x18\x1a\x1c"
     "b"_b},
    {"colours and cursor", "\x1b[1;31mred\x1b[0m\x1b[2J\x1b[10;5H\x1b[?25l",
     "\x1b[1;31mred\x1b[0m\x1b[2J\x1b[10;5H\x1b[?25l"},
    {"the size query the guest asks", "\x1b[18t", "\x1b[18t"},
    {"two-byte escapes and charset designation",
     "\x1b"
     "7\x1b"
     "8\x1b(B\x1b#8",
     "\x1b"
     "7\x1b"
     "8\x1b(B\x1b#8"},
    {"clipboard write ended by BEL", "a\x1b]52;c;ZXZpbA==\x07z", "az"},
    {"title ended by ST", "a\x1b]0;owned\x1b\\z", "az"},
    {"hyperlink around text", "\x1b]8;;https://evil.example/\x1b\\link\x1b]8;;\x1b\\", "link"},
    {"DCS request", "a\x1bP$qm\x1b\\z", "az"},
    {"DCS is not ended by BEL", "a\x1bPq\x07still\x1b\\z", "az"},
    {"APC graphics", "a\x1b_Gf=100;AAAA\x1b\\z", "az"},
    {"PM and SOS", "a\x1b^pm\x1b\\b\x1bXsos\x1b\\z", "abz"},
    {"C1 OSC in UTF-8",
     "a\xc2\x9d"
     "52;c;ZXZpbA==\x07z",
     "az"},
    {"C1 DCS ended by C1 ST", "a\xc2\x90q\xc2\x9cz", "az"},
    {"C1 APC, SOS and PM", "a\xc2\x9fx\x1b\\b\xc2\x98y\x1b\\c\xc2\x9ew\x1b\\z", "abcz"},
    {"C1 CSI becomes the 7-bit form",
     "\xc2\x9b"
     "1mz",
     "\x1b[1mz"},
    {"other C1 controls", "a\xc2\x85\xc2\x8d\xc2\x9cz", "az"},
    {"a string cut by CAN", "a\x1b]0;x\x18z", "az"},
    {"ESC inside a string ends it and starts a sequence", "a\x1b]0;x\x1b[1mz", "a\x1b[1mz"},
    {"an unterminated string hides the rest", "a\x1b]52;c;ZXZpbA==", "a"},
    {"controls inside a CSI go out first",
     "\x1b[1\r\x05\x00"
     "2m"_b,
     "\r\x00\x1b[12m"_b},
    {"ESC inside a CSI restarts", "\x1b[1\x1b]0;t\x07z", "z"},
    {"a malformed CSI is dropped to its end", "a\x1b[1;\xc3\xa9;2mz", "az"},
    {"a parameter after an intermediate", "a\x1b[1 2qz", "az"},
    {"a CSI over the bound", "a" + longCsi + "z", "az"},
    {"an escape held at the end", "a\x1b", "a"},
    {"a CSI held at the end", "a\x1b[1;3", "a"},
    {"a lone terminator", "a\x1b\\z", "az"},
    {"ESC ESC restarts", "\x1b\x1b[1m", "\x1b[1m"},
    {"0xC2 with its continuation, and alone",
     "\xc2\xa0\xc2"
     "a",
     "\xc2\xa0"
     "a"},
    {"a lone 0xC2 never pairs with a later byte",
     "\xc2\x1b\x9d"
     "52;c;x\x07",
     "\x9d"
     "52;c;x\x07"},
    {"no DEL inside a sequence", "\x1b[1\x7fm\x7f", "\x1b[1m\x7f"},
};

// Returns just what this call released. Anything held back stays in the filter, so the pieces of
// one stream must go through the same object.
std::string run(ConsoleFilter& filter, std::string_view input) {
    std::string out;
    filter.filter(input, out);
    return out;
}

} // namespace

TEST(ConsoleFilter, PassesTextAndCsiAndDropsStringsWholeHoweverTheStreamIsCut) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleFilter whole;
        EXPECT_EQ(run(whole, c.guest), c.shown);
        // Both pieces are non-empty at each cut. A new filter is needed each time, since some
        // cases end inside an open sequence and would spoil the next run.
        for (std::size_t cut = 1; cut < c.guest.size(); ++cut) {
            SCOPED_TRACE(cut);
            ConsoleFilter split;
            std::string out = run(split, std::string_view(c.guest).substr(0, cut));
            out += run(split, std::string_view(c.guest).substr(cut));
            EXPECT_EQ(out, c.shown);
        }
        ConsoleFilter bytes;
        std::string out;
        // Feeding single bytes makes every boundary a cut at once, so state has to last across
        // many calls, not just two.
        for (const char b : c.guest)
            out += run(bytes, std::string_view(&b, 1));
        EXPECT_EQ(out, c.shown);
    }
}

TEST(ConsoleFilter, AnUnterminatedStringKeepsHidingTheNextReadsUntilItEnds) {
    // The history ends inside a clipboard write; the live output that follows completes it.
    ConsoleFilter filter;
    EXPECT_EQ(run(filter, "prompt$ \x1b]52;c;ZXZp"), "prompt$ ");
    // These bytes hold no terminator, so nothing comes out; without the state kept from the first
    // read they would look like plain text.
    EXPECT_EQ(run(filter, "bA==more"), "");
    // BEL ends the string and is swallowed with it, and text in the same read shows again at once.
    EXPECT_EQ(run(filter, "\x07"
                          "after"),
              "after");
}
