#pragma once

#include "shared/core/EscapeFilter.h"

namespace tovra::machines {

// A machine console passes what a terminal session needs: EscapeFilter's terminal rule.
using ConsoleFilter = EscapeFilter;

} // namespace tovra::machines
