// Deleting a unit and checking a new layout against the units already on
// the drives: deletion frees the unit's record and forgets everything tied
// to it (identifier, label, unit attentions, cached data, a pending erase),
// recounts the configured drives, records the change and saves; the overlap
// check keeps a new or changed unit from laying data over another unit's.
//
// Run in the PARSE task or the background task. delete_unit needs the
// global lock held; ris_delete_unit takes it for its middle steps and saves
// with it released.
#pragma once

#include "kernel/types.h"

// 0, or -1 when no configuration is loaded or the unit is unused.
s32 ris_delete_unit(u32 unit, u32 signature);
void delete_unit(u32 unit);
// A nonzero signature becomes the array's; the change time is recorded.
void ris_track_configuration_change(u32 signature);
// Maps are bit d for drive d. 0 when the layout may be written, -1 when it
// would overlap another unit's data; a spare whose range crosses another
// unit's data is only warned about.
s32 check_overlapping_volumes(u32 unit, u32 drive_map, u32 spare_map, u64 offset, u64 blocks_per_drive);
// Boot settings (the local NVRAM's primary and secondary boot unit) that
// name the 16-byte identifier are cleared.
void forget_boot_unit_id(const u8* id);
// Restarts the surface scan and resumes background work.
void resume_activity(void);
