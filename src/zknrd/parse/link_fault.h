// Drive error recovery's handling of a link fault, which the command
// timeouts ask first before they abort or reset a device.
#pragma once

#include "kernel/types.h"

struct physical_request;

// Reasons: 2 a command timed out, 11 a device reset is about to be sent.
// Non-zero when recovery took the fault over.
u32 handle_link_fault(physical_request* request, u32 reason);
