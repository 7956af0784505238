// What a guest writes on its console, filtered for the user's terminal. However the stream is cut
// into reads the output is the same; it holds no string sequence (OSC, DCS, SOS, PM, APC, in 7-bit
// or UTF-8 C1 form), every escape in it is a complete sequence, and filtering it again changes
// nothing.
#include "machines/console/ConsoleFilter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using tovra::machines::ConsoleFilter;

namespace {

// Checks that the terminal, reading `out` from its ground state, only ever leaves it for a complete
// CSI or escape sequence and never for a string.
void checkShown(const std::string& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(out[i + 1]) <= 0x9f)
            std::abort();                                      // a C1 control
        if (byte == 0xc2 && i + 1 == out.size()) std::abort(); // a lead byte left open
        if (byte == 0x05) std::abort(); // ENQ: the terminal would answer into the session
        if (byte != 0x1b) continue;
        if (++i == out.size()) std::abort();
        if (out[i] == '[') {
            // Parameters, intermediates, a final byte.
            while (++i < out.size() && static_cast<unsigned char>(out[i]) >= 0x20 &&
                   static_cast<unsigned char>(out[i]) <= 0x3f) {
            }
            if (i == out.size() || static_cast<unsigned char>(out[i]) < 0x40 ||
                static_cast<unsigned char>(out[i]) > 0x7e)
                std::abort();
            continue;
        }
        const std::size_t start = i;
        while (i < out.size() && static_cast<unsigned char>(out[i]) >= 0x20 &&
               static_cast<unsigned char>(out[i]) <= 0x2f)
            ++i;
        if (i == out.size()) std::abort();
        const char final = out[i];
        if (static_cast<unsigned char>(final) < 0x30 || static_cast<unsigned char>(final) > 0x7e)
            std::abort();
        // Right after ESC these open a string (or end one); after an intermediate byte they are
        // ordinary final bytes.
        if (i == start &&
            (final == ']' || final == 'P' || final == 'X' || final == '^' || final == '_' || final == '\\'))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the read sizes; the rest is the guest's output.
    unsigned seed = data[0];
    const std::string_view guest(reinterpret_cast<const char*>(data + 1), size - 1);

    ConsoleFilter whole;
    std::string expected;
    whole.filter(guest, expected);

    ConsoleFilter pieces;
    std::string shown;
    for (std::size_t at = 0; at < guest.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = std::min<std::size_t>(guest.size() - at, 1 + (seed >> 16) % 17);
        pieces.filter(guest.substr(at, length), shown);
        at += length;
    }
    if (shown != expected) std::abort();
    checkShown(expected);

    ConsoleFilter again;
    std::string twice;
    again.filter(expected, twice);
    if (twice != expected) std::abort();
    return 0;
}
