#pragma once

#include <QString>

namespace tovra {

// One container a log window reads: its id, and the name its lines are prefixed with (a project's
// service; empty for a window of one container).
struct LogSource {
    QString containerId;
    QString label;

    bool operator==(const LogSource&) const = default;
};

} // namespace tovra
