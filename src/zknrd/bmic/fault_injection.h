// Faults the host makes the controller suffer on purpose: the timed fault
// injection (SET from the host, fired by the heartbeat once a second),
// blocks made unreadable on a drive, and the diagnostics option word.
//
// The controller commands run in the PARSE task. fault_injection_tick runs
// in the heartbeat with the global lock held; inject_fault_from_bkgnd_task
// runs in the background task when the tick asked for it.
#pragma once

#include "kernel/types.h"

struct logical_request;

// The fault-injection buffer the host sends (56 bytes, little-endian).
enum inj_fault_fields : u32 {
  INJ_TIME_TO_FIRST_ERROR = 0,   // u32, heartbeat seconds; 0 switches injection off
  INJ_TIME_BETWEEN_ERRORS = 4,   // u32, seconds; at least 5 is kept
  INJ_FIRMWARE_FAULTS = 8,       // u32: bit 1 lockup, bit 0 hang
  INJ_ERROR_TYPES = 12,          // u32, inj_error_type bits
  INJ_SCSI_CHIP_BITMAP = 16,     // u32: adapters to reset
  INJ_DRIVE_BITMAP = 20,         // eight u16: bit d % 16 of word d / 16 selects drive d
  INJ_IOP_ERROR = 38,            // 38-47: the outcome of completion injection
  INJ_ROM_FAULT_BITMAP = 48,
  INJ_ROM_FAULT_SECTOR = 49,
  INJ_RAM_ECC_FAULT_BITMAP = 52,
  INJ_BUFFER_SIZE = 56,
};

enum inj_error_type : u32 {
  INJ_RESET_ADAPTERS = 1u << 0,
  INJ_RESET_DRIVES = 1u << 1,
  INJ_COMPLETIONS = 1u << 2,
  INJ_RESET_LU = 1u << 4,
  INJ_ABORT_TASK = 1u << 6,
  INJ_ABORT_TASK_SET = 1u << 7,
  INJ_MEDIA_ERRORS = 1u << 8,
};

enum inj_firmware_fault : u32 {
  INJ_FIRMWARE_HANG = 1u << 0,
  INJ_FIRMWARE_LOCKUP = 1u << 1,
};

// The mark-bad-sector buffer (12 bytes).
enum mbb_fields : u32 {
  MBB_DRIVE = 0,   // u8
  MBB_BYTES = 1,   // u8
  MBB_COUNT = 2,   // u16
  MBB_PBLOCK = 4,  // u64; only the low 32 bits unless CDB byte 2 bit 0 is set
  MBB_SIZE = 12,
};

// The console's armed resets: the buffer as it stands is armed as the
// host's command arms it (global lock held); disarm switches the timer off.
void fault_injection_arm_from_buffer(void);
void fault_injection_disarm(void);
// The buffer's drive selection (bit d % 16 of word d / 16), and a reset of
// every selected drive or enclosure processor that is there (a refused
// reset stops the firmware).
bool fault_injection_drive_selected(u32 drive);
void fault_injection_select_drive(u32 drive, bool on);
void fault_injection_reset_drives(void);

// Controller commands 0xFA, 0xF9, 0xF4 and 0xF5.
u32 bmic_inject_faults(logical_request* request);
u32 bmic_mark_bad_sector(logical_request* request);
u32 bmic_debug_set_diags_options(logical_request* request);
u32 bmic_debug_sense_diags_options(logical_request* request);

// The background task is asked to make random media errors.
extern u8 call_inject_fault_task;
void inject_fault_from_bkgnd_task(void);

// Marks one block of the drive unreadable, under the lock of its stripe
// when it belongs to a unit. Returns a request status byte: 0 done, 0x10
// refused (drive or block), 0x04 failed or the stripe was locked.
u32 mark_bad_with_stripe_locking(u32 drive, u64 block);
