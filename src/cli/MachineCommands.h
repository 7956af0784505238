#pragma once

#include "Invocation.h"

namespace tovra::cli {

// The `vm` commands over the VMs folder (TOVRA_VMS_DIR or the settings folder's "vms"). They read
// records and run files; the machines themselves belong to the TovraMachines that owns the folder.
namespace MachineCommands {

int run(const Invocation& invocation);

} // namespace MachineCommands

} // namespace tovra::cli
