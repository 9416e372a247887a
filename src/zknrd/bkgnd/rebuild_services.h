// The rebuild activity as the rest of the firmware sees it: whether one
// runs and on which unit and drive, which host reads the rebuilt drive may
// serve, and the media-error log's check on the drive queueing path.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;
struct rebuild_progress;

// A rebuild runs, and the unit it rebuilds.
extern u8 rebuild_running;
u32 rebuild_unit(void);
// Units still to visit in the current search for a unit to rebuild.
extern u32 rebuild_units_remaining;
// Drives whose rebuild of the current unit failed on unreadable data (bit
// per drive number, 16-bit words).
extern u16 rebuild_aborted_map[2];
// One step: start the next unit's rebuild or rebuild one iteration.
void rebuild(void);
// At the background task's start: the in-memory state from the
// configuration image.
void rebuild_restart(void);
// START_REBUILD (0x13).
u32 bmic_start_rebuild(logical_request* request);
// 1 when the range of the unit lies wholly in the part of the drive already
// rebuilt as the latest saved progress record has it.
u32 rebuild_fua_check(u32 unit, u64 block, u32 count);
// 0 when the request is a READ(10)/(16) wholly below the rebuild's progress
// on that drive of the unit being rebuilt; 1 for another read, 0 for
// other commands.
u32 reading_from_rebuilt_blocks(physical_request* request, u32 drive);
// Non-zero when the request's blocks are known unreadable and it was
// completed with the recorded error instead of being sent.
u32 short_circuit_ure(physical_request* request);
// Blocks per iteration for a strip (blocks), a level and a transfer pool of
// pool_bytes: whole strips up to 512 blocks, never more than a 4,096th of
// the pool.
u32 rebuild_iteration_blocks(u32 strip, u32 fault_tolerance, u32 pool_bytes);
// How the end of a rebuild treats its status: 0 done, 1 unreadable data,
// 8 the rebuilt drive failed, 16 stopped (also for any other combination of
// the results 1 to 16, or a retryable failure that stayed), and
// REBUILD_END_LOCKUP for a status with bits above them.
constexpr u32 REBUILD_END_LOCKUP = 0xFFFFFFFFu;
u32 rebuild_end_action(u32 status);
// Active: the record's blocks-left says blocks remain.
u32 rebuild_record_active(const rebuild_progress* record);
