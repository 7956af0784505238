/*
 * Writes a byte count with the largest unit that keeps the number below the base, 1000 or 1024.
 * format() does the work for both unit tables; the MiB and GiB variants first convert to bytes and
 * go through binary().
 */
#include "ByteCountFormatter.h"

#include <array>
#include <cmath>

namespace tovra::ByteCountFormatter {

namespace {

QString format(qint64 bytes, double base, const std::array<const char16_t*, 6>& units) {
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    // Through unsigned so that the most negative value has a magnitude too.
    const quint64 magnitude = bytes < 0 ? quint64(0) - quint64(bytes) : quint64(bytes);
    if (double(magnitude) < base) {
        return sign + QString::number(magnitude) + (magnitude == 1 ? u" byte"_qs : u" bytes"_qs);
    }

    static constexpr std::array<int, 6> decimals{0, 1, 2, 2, 2, 2};
    double value = double(magnitude) / base;
    std::size_t unit = 0;
    while (value >= base && unit + 1 < units.size()) {
        value /= base;
        ++unit;
    }
    const auto rounded = [&] {
        const double scale = std::pow(10.0, decimals[unit]);
        return std::round(value * scale) / scale;
    };
    double shown = rounded();
    // 999.6 KB would read "1000 KB"; the next unit says it in fewer digits.
    if (shown >= base && unit + 1 < units.size()) {
        // Divides the unrounded value, so rounding happens once: 999600 bytes is 999.6 KB, rounds
        // to 1000, becomes 0.9996 MB and ends as "1 MB".
        value /= base;
        ++unit;
        shown = rounded();
    }

    QString number = QString::number(shown, 'f', decimals[unit]);
    // Only zeros after a decimal point may go; without this check "20" would shrink to "2".
    if (number.contains(u'.')) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(u'.')) number.chop(1);
    }
    return sign + number + u' ' + QString::fromUtf16(units[unit]);
}

} // namespace

QString string(qint64 bytes) {
    static constexpr std::array<const char16_t*, 6> units{u"KB", u"MB", u"GB", u"TB", u"PB", u"EB"};
    return format(bytes, 1000, units);
}

QString binary(qint64 bytes) {
    static constexpr std::array<const char16_t*, 6> units{u"KiB", u"MiB", u"GiB", u"TiB", u"PiB", u"EiB"};
    return format(bytes, 1024, units);
}

// The product must fit in qint64, so the magnitude has to stay below 2^43 here and below 2^33 in
// gibibytes().
QString mebibytes(qint64 mebibytes) {
    return binary(mebibytes * 1024 * 1024);
}

QString gibibytes(qint64 gibibytes) {
    return binary(gibibytes * 1024 * 1024 * 1024);
}

} // namespace tovra::ByteCountFormatter
