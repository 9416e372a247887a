// Drive identification and parameters: what a device in a drive slot is
// (before it is spun up) and what it offers (after), filled into its
// `drive_params` record. A slot that fails a step is left not present with
// its init_failure_reason (and, where the step says, a failure text in
// place of its serial number).
//
// Task context, without the global lock: every command waits, with the
// task's reserved logical request. `buffer` is transfer memory of at least
// DRIVE_IDENTIFY_BUFFER_BYTES.
#pragma once

#include "kernel/types.h"

struct physical_request;

constexpr u32 DRIVE_IDENTIFY_BUFFER_BYTES = 1032;

// init_failure_reason values.
enum drive_init_failure : u8 {
  INIT_FAILURE_PROBE = 21,
  INIT_FAILURE_SPIN_UP = 22,
  INIT_FAILURE_INQUIRY = 23,
  INIT_FAILURE_READ_CAPACITY = 25,
  INIT_FAILURE_BLOCKS = 26,        // block size, alignment, or too few blocks
  INIT_FAILURE_PRE_SPIN_UP = 30,
  INIT_FAILURE_VPD = 34,
  INIT_FAILURE_INFO_EXCEPTIONS = 35,
};

// One identification command, waited for (send_internal_command). A
// command that timed out and was failed by the drive's reset (adapter error
// 11) says nothing of the drive, which answers again after its reset; the
// completion path does not send such a command again, so it is sent again
// here, as often as the completion path retries other failures.
u8 send_identify_command(u32 drive, u8 opcode, u8 flags, u8 sub_code, void* buffer, u32 length,
                         physical_request* request);

// Clears the slot's identity; with a request, identifies the device
// (INQUIRY, serial number, ATA information of SATA disks, tape inquiries
// and logical units) and tests that it answers. 0, or 4 when the slot was
// found unusable.
u32 get_drive_params_pre_spinup(u32 drive, physical_request* request, u8* buffer);
// Capacity and block size, mode pages (informational exceptions, caching,
// error recovery, control), rotation rate, queue depths and log pages of a
// spun-up disk; ends with its queue-depth limit and key name.
void get_drive_params_post_spinup(u32 drive, physical_request* request, u8* buffer);
