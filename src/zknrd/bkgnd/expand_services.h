// What the expand activity tells the configuration and the RAID engine's
// reverse lookups about a unit whose layout is changing.
#pragma once

#include "kernel/types.h"

struct logical_data;

// Non-zero while an expand of the unit is pending (queued or running);
// unit 64: of any unit.
u32 expand_pending(u32 unit);
// The unit's layouts while it expands: the layout its data had before
// (pre-expand record) and the new one; null when not expanding.
logical_data* expand_old_logical_data(u32 unit);
logical_data* expand_new_logical_data(u32 unit);
// The expand progress record as the mappers read it: the unit being
// expanded (all ones: none), valid while IoPathVars.expand_running is set.
struct expand_progress_record {
  u32 unit;
};
extern expand_progress_record xp;
// Logical blocks of the unit already moved to the new layout (from the
// start of the unit); 0 for a unit whose expand has not started.
u64 expand_blocks_converted(u32 unit);
