/*
 * Builds the one-line text for a machine's state, appending the stored message for failed and
 * paused, the two kinds that carry one.
 */
#include "VMState.h"

namespace tovra::machines {

QString VMState::description() const {
    switch (kind) {
    case Kind::failed:
        return QStringLiteral("failed: ") + message;
    case Kind::stopped:
        return QStringLiteral("stopped");
    case Kind::starting:
        return QStringLiteral("starting");
    case Kind::running:
        return QStringLiteral("running");
    case Kind::stopping:
        return QStringLiteral("stopping");
    case Kind::paused:
        return QStringLiteral("paused: ") + message;
    }
    return {};
}

} // namespace tovra::machines
