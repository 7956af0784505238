#pragma once

#include <QString>

namespace tovra::engine {

// Escapes a value for a request path segment or query: Unicode letters, marks and digits and
// "-._~" pass; everything else becomes %XX of its UTF-8 bytes (upper-case hex), "/" and ":" too.
QString urlQueryEscaped(const QString& text);

// The same for one path segment that must stay one: "." and ".." are escaped as well, so no
// segment a peer names can climb out of its place in the path.
QString urlPathSegment(const QString& text);

} // namespace tovra::engine
