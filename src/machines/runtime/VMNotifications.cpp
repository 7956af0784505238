/*
 * Holds the one notifier of the process, built on first use.
 */
#include "VMNotifications.h"

namespace tovra::machines {

VMNotifications& VMNotifications::instance() {
    static VMNotifications notifications;
    return notifications;
}

} // namespace tovra::machines
