// The I/O path's state. Every field is zero at load (its locks free); the
// owners fill their parts at start-up.
#include "tasks/io_path.h"

constinit io_path_vars IoPathVars{};
