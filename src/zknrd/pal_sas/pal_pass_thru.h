// Controller command 0x6B: a payload from the firmware-flash device (an
// 8-byte header, then an MPI request or a diagnostic-buffer operation)
// handed to the SAS adapter as an adapter request.
#pragma once

#include "kernel/types.h"

struct logical_request;

// The controller command table's handler of 0x6B; 1 when the request is
// finished.
u32 bmic_pal_pass_thru(logical_request* request);
