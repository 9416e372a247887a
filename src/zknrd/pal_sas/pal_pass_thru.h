// Controller command 0x6B: a payload from the firmware-flash device (an
// 8-byte header, then an MPI request or a diagnostic-buffer operation)
// handed to the drive adapter as an adapter request to the device named by
// CDB byte 11.
#pragma once

#include "kernel/types.h"

struct logical_request;

// The controller command table's handler of 0x6B: 1 when it refused the
// request (status 0x10: no such device in use), else 0 and the request
// ends when the adapter completes it.
u32 bmic_pal_pass_thru(logical_request* request);
