#pragma once

// The VM library as one namespace: each room declares its own part of it, and this header, for the
// program and the command, brings the parts together.
#include "machines/library/access/VMLibraryLeases.h"
#include "machines/library/base/VMLibraryRun.h"
#include "machines/library/creation/VMLibrarySeed.h"
#include "machines/library/records/VMLibraryRecords.h"
