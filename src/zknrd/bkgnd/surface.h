// Surface analysis: the background scan of the fault-tolerant units, one
// iteration of one unit per step, with its record of the pass under way
// (`sa`), and the controller commands that set its delay and report it.
//
// The scan runs in the BKGND task; the write path only sets flags; the
// forced completion takes the global lock.
#pragma once

#include "kernel/types.h"

struct logical_data;
struct logical_request;

struct surface_state {
  u8 current_volume;       // 0-63; 64 none qualified; 255 after a restart
  u8 sweep;                // 0 after a restart, then 1, 2, 3, back to 2
  u8 init_scan;            // a pass initialises a unit (or the scan restarted)
  u64 step_block;          // the range of the step under way
  u32 step_count;
  u64 drive_current[32];   // per drive, the block the scan reached
  u32 drive_repaired[32];
  u8 visited[64];
  u8 direction;            // 1 forward, 0 backward
  u8 inconsistency;        // found in the pass under way
  u8 flags_copy;           // the unit's surface flag byte at the pass start
  u8 dirt_cleared;
  u32 ibc;                 // blocks of one iteration
  u64 fiftieth;            // one fiftieth of the unit's per-drive length
  u64 save_left;           // blocks until the next periodic save
  u64 inconsistent[64];    // per unit, the first block of the latest inconsistency
  u32 pass_start;
  u32 last_change;         // tick of the latest pass end or restart
  u32 vol_pass_start[64];
  u32 vol_error_sum[64];   // the members' media-error counts at the pass start
  u32 vol_repaired[64];
};
extern surface_state sa;
extern u8 surface_analysis_running;
extern u8 surface_trigger_restart;

constexpr u32 SURFACE_STATUS_BYTES = 3618;

// The iteration size: the strip, or the largest divisor of it that is not
// above pool_bytes / 4096.
u32 surface_iteration_blocks(u32 strip, u32 pool_bytes);
// The 0x70 reply built into `buffer` (SURFACE_STATUS_BYTES, zeroed here).
void build_surface_status(u8* buffer);
// The initialisation percentage the status reports.
u8 initialization_percent_complete(void);

void surface_scan_force_complete_for_logical(u32 unit);
void surface_force_scan_complete(void);
void notify_new_dirt_cleared(u32 unit, u64 block, u32 count);
u32 bmic_set_surface_delay(logical_request* request);
u32 bmic_sense_surface_status(logical_request* request);
