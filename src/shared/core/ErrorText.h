#pragma once

#include <QString>
#include <exception>

namespace tovra {

// The text a user reads for a thrown error. Our own error types and system errors keep their
// message; a std::filesystem error reads "Cannot create /path: Permission denied" instead of the
// library's "filesystem error: cannot create directories: Permission denied [/path]".
QString userText(const std::exception& error);

// The same for whatever was caught by `catch (...)`; something that is not a std::exception reads
// as an unexpected error rather than as nothing.
QString userText(const std::exception_ptr& error);

} // namespace tovra
