#pragma once

#include "VMBackend.h"

namespace tovra::machines {

// One run of a machine on QEMU.
class QemuBackend : public VMBackend {
    Q_OBJECT
public:
    // The program's factory: QEMU with the network mode of the settings at each start.
    static BackendFactory factory();
};

} // namespace tovra::machines
