// Stand-in until drive error recovery is built: no link fault is handled, so
// the command timeouts go on with their own steps.
#include "parse/link_fault.h"

u32 handle_link_fault(physical_request*, u32) { return 0; }
