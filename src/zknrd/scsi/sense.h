// Sense data in the CISS error information, and the answer to a command
// the controller does not carry out.
#pragma once

#include "core/wire.h"
#include "kernel/types.h"

struct ErrorInfo_struct;
struct logical_request;

// SCSI status as the firmware keeps it, sense keys, additional sense codes
// and the length of fixed-format sense are core/wire.h's.

// Fills the record's SCSI status (given in the firmware's code, written as
// the status byte the host reads), the sense length (18 for CHECK CONDITION,
// else 0) and fixed-format sense data with key, ASC and ASCQ. Other sense
// bytes keep what they held; the command status is the caller's.
void build_sense_data(ErrorInfo_struct* error_info, u8 status, u8 key, u8 asc, u8 ascq);
// The CISS error record a handler reports into: the host command's, or null
// for a request the firmware issued itself.
ErrorInfo_struct* scsi_error_info(logical_request* request);
// Finishes a request as failed: Status, and for a host request command
// status 1 (target status) with CHECK CONDITION and the sense.
void scsi_fail_request(logical_request* request, u8 status, u8 key, u8 asc, u8 ascq);
// Refuses the request as an invalid operation code; 1 (finished).
u32 scsi_invalid_command(logical_request* request);

// One row of the volume-state sense table.
struct vol_state_sense {
  u8 state;
  u8 request_status;
  u8 key;
  u8 asc;
  u8 ascq;
};
constexpr u32 VOL_STATE_SENSE_ROWS = 11;
extern const vol_state_sense vol_state_to_sense_data[VOL_STATE_SENSE_ROWS];
