/*
 * Scales the magnitude by thousands until a unit fits, rounds to that unit's decimals, trims zeros
 * and puts the sign back in front.
 */
#include "ByteCountFormatter.h"

#include <array>
#include <cmath>

namespace tovra::ByteCountFormatter {

QString string(qint64 bytes) {
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    // Through unsigned so that the most negative value has a magnitude too.
    const quint64 magnitude = bytes < 0 ? quint64(0) - quint64(bytes) : quint64(bytes);
    if (magnitude < 1000) {
        return sign + QString::number(magnitude) + (magnitude == 1 ? u" byte"_qs : u" bytes"_qs);
    }

    static constexpr std::array<const char16_t*, 6> units{u"KB", u"MB", u"GB", u"TB", u"PB", u"EB"};
    static constexpr std::array<int, 6> decimals{0, 1, 2, 2, 2, 2};
    double value = double(magnitude) / 1000;
    std::size_t unit = 0;
    // Stopping at the last unit keeps the index inside both arrays.
    while (value >= 1000 && unit + 1 < units.size()) {
        value /= 1000;
        ++unit;
    }
    const auto rounded = [&] {
        const double scale = std::pow(10.0, decimals[unit]);
        return std::round(value * scale) / scale;
    };
    double shown = rounded();
    // 999.6 KB would read "1000 KB"; the next unit says it in fewer digits.
    if (shown >= 1000 && unit + 1 < units.size()) {
        // 999600 bytes scale to 999.6, which rounds to 1000; dividing again gives 0.9996, shown as
        // 1.0 and trimmed to "1 MB".
        value /= 1000;
        ++unit;
        shown = rounded();
    }

    QString number = QString::number(shown, 'f', decimals[unit]);
    // Only zeros behind a point may go: "1.50" becomes "1.5", while "120" keeps its zero.
    if (number.contains(u'.')) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(u'.')) number.chop(1);
    }
    return sign + number + u' ' + QString::fromUtf16(units[unit]);
}

} // namespace tovra::ByteCountFormatter
