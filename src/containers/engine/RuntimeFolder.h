#pragma once

#include <QString>
#include <optional>

namespace tovra::engine {

// The per-user folder for sockets, /tmp/tovra-<uid>. /tmp is shared with every user, so the folder is
// used only when it is a real directory (not a link), owned by this user and closed to everyone else:
// a folder another user made would let them connect to what we put in it. A folder of ours with a
// wider mode is narrowed back to 0700.
namespace RuntimeFolder {

QString path();
// Makes or checks the folder; its path, or none with the reason in `error`.
std::optional<QString> ensure(QString* error = nullptr);
// The same checks on any folder path (tests use a scratch folder).
std::optional<QString> ensureAt(const QString& folder, QString* error = nullptr);

} // namespace RuntimeFolder

} // namespace tovra::engine
