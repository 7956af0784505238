#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

// Copying disk images without filling their holes.
namespace tovra::machines::SparseCopy {

// Copies the file at `source` to a new file at `destination` (which must not exist, and is made
// readable by its owner only: it is a guest's disk) with the same length: shares the blocks
// (reflink) where the file system can, else copies only the data ranges, so holes stay holes
// either way. Throws std::system_error; a partial destination is left as it is. `stop`, when
// given, is asked between pieces; once it answers true the copy ends with std::system_error
// (ECANCELED). `progress`, when given, hears the offset reached and the file's length after each
// piece of a copy that does not share blocks. Returns whether the blocks are shared.
enum class Result { shared, copied };
using Stop = std::function<bool()>;
using Progress = std::function<void(qint64 done, qint64 total)>;
Result copy(const QString& source, const QString& destination, const Stop& stop = {},
            const Progress& progress = {});

// The bytes the file's data takes on its file system (holes take none).
qint64 allocatedBytes(const QString& path);

} // namespace tovra::machines::SparseCopy
