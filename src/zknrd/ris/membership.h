// Membership tests over the configuration image, the spare machinery built
// on them, and the array numbering.
//
// The tests read global_ris without locking: callers hold the global lock or
// run in the PARSE task. service_activate_spare and
// search_for_missing_drive_replacement take the lock themselves when the
// caller does not hold it. Unit 64 means any unit; drive 32 means none.
#pragma once

#include "kernel/types.h"
#include "ris/ris.h"

// A unit holds drive d when its record is used, lists drives, and names d
// in its list or as the replacement of a listed drive.
u32 record_holds_drive(const logical_data* ld, u32 drive);
u32 drive_in_unit(u32 drive, u32 unit);
u32 drive_in_old_unit(u32 drive, u32 unit);
u32 spare_for_unit(u32 drive, u32 unit);
u32 spared(u32 drive);
u32 configured(u32 drive);
u32 inactive_spare(u32 drive);
u32 can_mark_drive_failed(u32 drive);
// The first used unit holding the drive whose extent on it contains the block; 64 when none.
u32 ris_get_volume_id(u32 drive, u64 block);
u32 overlapping_sectors(const logical_data* ld, u64 start, u64 count);
u32 overlapping_volumes(u32 unit, u32 drive_bitmap, u64 start, u64 count);
u32 overlaps_expanding_volumes(u32 unit);
u32 matching_drive_map(u32 unit_a, u32 unit_b);
u32 spare_in_array(u32 unit, u32 drive);
u32 identical_spare_in_another_array(u32 unit, u32 drive);
u32 valid_drive_index_for_configured_drives(const logical_data* ld);
u32 failing_unit(const logical_data* ld);
u32 spare_for_hosed_units(u32 drive);
u32 valid_replacement_type(u32 drive);
u32 valid_replacement_size(u32 drive, u64* needed);
// The blocks the drive needs for every unit that holds it or has it as spare.
u64 replacement_blocks_needed(u32 drive);
void update_unit_to_array(void);
void update_last_unit_in_use(void);

// Array numbering: units with matching drive maps share an array.
extern u8 unit_to_array[MAX_LOGICAL_UNITS];
extern u8 drive_to_array[RIS_MAX_DRIVES];
extern u8 array_count;

// ---------------------------------------------------------------------------
// Spares

void map_spare_drive(logical_data* ld, u32 member, u32 spare);
u32 spare_to_replaced_drive(const logical_data* ld, u32 spare);
u32 find_available_spare(u32 unit, u32 failed_drive, u32 allow_predictive);
void update_spare_status(u32 unit);
void activate_spare_needed(u32 unit);
void service_activate_spare(void);
// The drive's new slot, or its own when no absent configured drive matches.
u32 search_for_missing_drive_replacement(u32 drive, u32 bay);

// Per-unit service flags: [0] the failed-latch flag, [1] spares to activate.
extern u8 sldd[MAX_LOGICAL_UNITS][2];
extern u8 spare_activation_needed;
extern u8 rebuild_needed;
