#pragma once

#include <QString>

namespace tovra::machines {

// Compact elapsed-time texts for machine rows.
namespace Duration {

// "42s", "2m", "1h 2m", "1d 1h": the two largest units, truncated toward zero. A negative
// argument prints as negative seconds. The argument must be finite and within the 64-bit range.
QString shortText(double seconds);

} // namespace Duration

} // namespace tovra::machines
