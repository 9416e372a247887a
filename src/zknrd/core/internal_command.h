// The firmware's own commands to drives, enclosures and expanders.
#pragma once

#include "kernel/types.h"

struct internal_command_desc;

// The request's driver status (0-3 good, 4 and above failed); 0 when the
// caller does not wait.
u64 internal_command(internal_command_desc* desc);
