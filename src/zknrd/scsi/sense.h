// Sense data in the CISS error information, and the answer to a command
// the controller does not carry out.
#pragma once

#include "kernel/types.h"

struct ErrorInfo_struct;
struct logical_request;

// Fixed-format sense data (key, ASC, ASCQ) and the SCSI status.
void build_sense_data(ErrorInfo_struct* error_info, u8 status, u8 key, u8 asc, u8 ascq);
// Refuses the request as an invalid operation code; 1 (finished).
u32 scsi_invalid_command(logical_request* request);
