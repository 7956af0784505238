#pragma once

#include <QString>
#include <QtGlobal>

namespace tovra::ByteCountFormatter {

// A file size for people, in decimal multiples (1 KB = 1000 bytes): "0 bytes", "1 byte", "999 bytes",
// "12 KB", "3.4 MB", "1.23 GB". KB has no decimals, MB one, GB and larger two; trailing zeros are
// dropped ("3 MB"), and a value that rounds up to 1000 of a unit moves to the next one.
QString string(qint64 bytes);

} // namespace tovra::ByteCountFormatter
