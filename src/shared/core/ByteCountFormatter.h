#pragma once

#include <QString>
#include <QtGlobal>

namespace tovra::ByteCountFormatter {

// A file size for people, in decimal multiples (1 KB = 1000 bytes): "0 bytes", "1 byte", "999 bytes",
// "12 KB", "3.4 MB", "1.23 GB". KB has no decimals, MB one, GB and larger two; trailing zeros are
// dropped ("3 MB"), and a value that rounds up to 1000 of a unit moves to the next one.
QString string(qint64 bytes);

// The same in binary multiples (1 KiB = 1024 bytes), the units of machines, disks and memory in
// TovraMachines and tovra (QEMU and the guest count in them): "1023 bytes", "1 KiB", "1.5 GiB",
// "20 GiB". KiB has no decimals, MiB one, GiB and larger two; trailing zeros dropped.
QString binary(qint64 bytes);
// `mebibytes` MiB in those words: 512 → "512 MiB", 1536 → "1.5 GiB".
QString mebibytes(qint64 mebibytes);
// `gibibytes` GiB in those words: 20 → "20 GiB".
QString gibibytes(qint64 gibibytes);

} // namespace tovra::ByteCountFormatter
