// The host's access to physical devices behind the controller: reads and
// writes of an unconfigured drive block by block (volume reads and writes
// to units 128 and above), any CDB passed through to a device (SCSI_OP,
// also the CSMI pass-through's SSP and SMP requests), and a device reset
// (RESET_DEVICE). Each becomes one physical request queued straight on the
// drive's queues, without stripe locks or RAID mapping; its completion
// carries the device's own status and sense back, without retries.
//
// PARSE task; the queueing takes the global lock.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Set by every pass-through; the background task steps back for it.
extern u8 host_passthru_activity;

// Bit of diags_options: a configured drive may be read and written directly.
constexpr u32 DIAGS_DIRECT_ACCESS_CONFIGURED = 1u << 17;
// The CSMI form of SCSI_OP: the logical request's Command and block.
constexpr u8 CSMI_PASS_THRU_COMMAND = 0x68;
constexpr u64 CSMI_PASS_THRU_SSP_SMP = 23;

// 0 when a physical request was queued (the logical request completes with
// it), 1 when the request was refused and is finished.
u32 direct_scsi_access(logical_request* request);
u32 bmic_CissScsiMapper(logical_request* request);
// RESET_DEVICE (0x94); 1 (finished).
u32 bmic_reset_device(logical_request* request);

// Puts the host's whole list under the request (and its byte count): entry
// by entry when it fits the request, data the host discards pointed at the
// shared discard buffer; a longer list is built over the whole host buffer.
void take_host_list(physical_request* request, const logical_request* host);
