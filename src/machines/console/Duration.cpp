/*
 * Whole seconds fall through ascending limits, and the first that fits picks the units.
 */
#include "Duration.h"

#include <cstdint>

namespace tovra::machines {

QString Duration::shortText(double seconds) {
    const auto s = static_cast<std::int64_t>(seconds); // truncates toward zero
    if (s <= 59) return QString::number(s) + u's';
    // Leftover seconds are dropped: 119 gives "1m".
    if (s <= 3599) return QString::number(s / 60) + u'm';
    if (s <= 86399)
        return QString::number(s / 3600) + QStringLiteral("h ") + QString::number(s % 3600 / 60) + u'm';
    // Days are unbounded; 90000 leaves 3600, giving "1d 1h".
    return QString::number(s / 86400) + QStringLiteral("d ") + QString::number(s % 86400 / 3600) + u'h';
}

} // namespace tovra::machines
