/*
 * Refuses port forwards for back ends that override neither method, calling `done` at once with
 * the error text.
 */
#include "VMBackend.h"

namespace tovra::machines {

void VMBackend::addForward(const PortForward&, ForwardDone done) {
    done(QStringLiteral("This machine cannot forward ports"));
}

void VMBackend::removeForward(const PortForward&, ForwardDone done) {
    done(QStringLiteral("This machine cannot forward ports"));
}

} // namespace tovra::machines
