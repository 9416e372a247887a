// The controller (BMIC) command table as the dispatcher and parsing use it.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Runs the controller command handler of the request's `Command`; 1 when
// the request is finished.
u32 execute_non_scsi_request(logical_request* request);
// 1 when the table row of the code (0-255) is the volume read/write handler
// (rows 0x20, 0x30 and 0x31); 0 otherwise, and for codes above 255.
u32 bmic_command_is_read_or_write(u32 command);
