#pragma once

#include <QString>

namespace tovra::engine {

// The request path that pulls a typed reference: a digest reference whole, otherwise image and tag
// split at the last ":" unless that colon belongs to a registry address ("latest" when none).
QString imagePullPath(const QString& reference);

} // namespace tovra::engine
