/*
 * Parses hex colour text two digits at a time, giving up with no value on a wrong length or a
 * character that is not a hex digit.
 */
#include "shared/core/Color.h"

namespace tovra {

namespace {

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

} // namespace

std::optional<Color> Color::fromHex(QStringView text) {
    qsizetype start = 0, end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    QStringView digits = text.mid(start, end - start);
    if (digits.startsWith(u'#')) digits = digits.mid(1);
    if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
    // Alpha starts at 255, so six digits give an opaque colour.
    quint8 bytes[4] = {0, 0, 0, 255};
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        // The length is 6 or 8, so i + 1 stays in range; "80" gives 8 * 16 + 0 = 128.
        const int hi = hexDigit(digits[i]), lo = hexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i / 2] = quint8(hi * 16 + lo);
    }
    return Color(bytes[0], bytes[1], bytes[2], bytes[3]);
}

} // namespace tovra
