// Drive error recovery does not take link faults over: the command
// timeouts go on with their own abort and reset steps.
#include "parse/link_fault.h"

u32 handle_link_fault(physical_request*, u32) { return 0; }
