#pragma once

#include <QString>
#include <functional>

// Copying disk images without filling their holes.
namespace tovra::machines::SparseCopy {

// Copies the file at `source` to a new file at `destination` (which must not exist, and is made
// readable by its owner only: it is a guest's disk) with the same length: shares the blocks (reflink) where the file system can, else copies only the data
// ranges, so holes stay holes either way. Throws std::system_error; a partial destination is
// left as it is. `stop`, when given, is asked between pieces; once it answers true the copy ends
// with std::system_error (ECANCELED).
using Stop = std::function<bool()>;
void copy(const QString& source, const QString& destination, const Stop& stop = {});

} // namespace tovra::machines::SparseCopy
