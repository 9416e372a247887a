// The I/O path's state.
#pragma once

#include "kernel/types.h"

// Stand-in record until the I/O path state is built.
struct io_path_vars {
  u32 parse_events;     // event-group numbers of the PARSE and CMPLT tasks
  u32 complete_events;
};
extern io_path_vars IoPathVars;
