/*
 * Builds the one-line description of a forward, host end before guest end.
 */
#include "PortForward.h"

namespace tovra::machines {

QString PortForward::text() const {
    return QStringLiteral("127.0.0.1:%1 → %2").arg(hostPort).arg(guestPort);
}

} // namespace tovra::machines
