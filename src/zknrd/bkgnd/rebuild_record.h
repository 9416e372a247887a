// What the RAID levels' rebuild choices and steps read of the rebuild in
// progress: its position record (rebuild_position(), ris/ris_services.h),
// the unit record being rebuilt, whether a drive may be rebuilt now, and
// where a step's read error is recorded. Read and written by the
// background task (and tests), with the global lock held or in that task.
#pragma once

#include "kernel/types.h"

struct logical_data;
struct physical_request;

// The unit record being rebuilt (set before raid_api slot 5 runs).
extern logical_data* rp_logical;
// 1 when the drive may be rebuilt now in rp_logical's unit.
u32 rebuildable_replacement(u32 drive, physical_request* request);
// Records that a rebuild step met a read error.
void rebuild_set_read_error(u32 value);
