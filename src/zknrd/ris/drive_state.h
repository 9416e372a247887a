// Drive and unit state changes: failing a drive, taking a drive offline and
// back, recomputing a unit's state from its drives, storing a unit's state
// with its event, the global per-drive states, and the counting operations
// over a unit's drives.
//
// Every operation takes the global lock when the caller does not hold it
// and gives it back before returning; the configuration is saved
// (save_ris) only with the lock released, where the save may run.
#pragma once

#include "cli/console_settings.h"
#include "kernel/types.h"
#include "ris/ris.h"

struct physical_request;

// Failure reasons the configuration itself gives.
enum drive_failure_reason : u8 {
  FAIL_RESTART_OR_CAPACITY = 1,
  FAIL_SAVE_ZEROING = 2,
  FAIL_SAVE_WRITE = 3,
  FAIL_SAVE_NOT_READY = 32,
  FAIL_WRONG_TYPE = 38,
  FAIL_PREDICTIVE = 55,
  FAIL_NO_REASON = 127,
  OFFLINE_ERASE = 128,  // erased, or being erased
  OFFLINE_TOO_SMALL = 129,
  OFFLINE_WRONG_TYPE = 130,
};

// Event details of class 4 (drive) and class 5 (unit).
enum drive_event_detail : u32 {
  DRIVE_EVENT_FAILED = 0,
  DRIVE_EVENT_PREDICTIVE = 1,
  DRIVE_EVENT_OFFLINE = 2,
  DRIVE_EVENT_ONLINE = 3,
};
enum unit_event_detail : u32 {
  UNIT_EVENT_STATE_CHANGE = 0,
  UNIT_EVENT_LATCHED_FAILURE = 1,
};

// Unit attention queued when a unit leaves a failed or unavailable state.
constexpr u32 UA_UNIT_RECOVERED = 8;

extern u8 latch_failed_drives;           // 1 except while a unit command accepts a failed unit
extern u8 disable_vol_state_change_log;
extern u8 abnormal_volume_state;         // no save and no state recompute until the host accepts
// verbose_drive_failure (fail_drive prints the failing command's details): cli/console_settings.h

void fail_drive(u32 drive, physical_request* request, u32 reason);
void predictive_fail_drive(u32 drive);
// A drive whose adapter raised its removal (its device-table entry marked
// unavailable) before anything handled it is failed now as removed, so
// that its units take their state at once from the drives they still
// have; true when it was. Not while hot-plug events are held: the rescan
// that ends the hold judges those removals. The task that handles the
// removal later finds the drive failed already.
bool fail_drive_whose_removal_waits(u32 drive);
void fail_drives_whose_removal_waits(void);
// A fresh configuration image keeps the failure reason of every absent
// drive, as the load keeps it in the loaded image.
void keep_absent_drive_failures(ris_image* image);
void drive_go_offline(u32 drive, u32 reason);
void drive_go_online(u32 drive);
// Stores a unit's state; returns the old one.
u8 change_volume_state(u32 unit, u8 state);
void update_logical_unit_state(u32 unit);
void update_global_drive_states(void);
// The state reported for a record in place of the stored one.
u8 encryption_pseudo_unit_state(const logical_data* ld);
// The same for a unit's record (UNUSED without one).
u8 encryption_pseudo_unit_state(u32 unit);

u8 count_drives_in_state(const logical_data* ld, u8 state);
u8 count_drives_in_group_in_state(const logical_data* ld, u32 group, u8 state);
u8 count_spare_replacement_drives_in_group(const logical_data* ld, u32 group);
u8 count_predictive_spare_replacement_drives_in_group(const logical_data* ld, u32 group);
u8 count_spare_ok_drives_in_group(const logical_data* ld, u32 group);
