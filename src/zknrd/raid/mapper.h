// The mappers' entry points besides the raid_api rows (the direct units'
// mapper that the dispatcher calls itself, the parity XOR step that the
// regeneration shares, the RAID 5+1 helpers) and their counters.
//
// The mappers run in the task that executes the logical request, with the
// global lock held; they hand each chain of physical requests to
// schedule_drive_request and return 0. A logical request finishes when its
// last physical request completes; one that maps to nothing (no blocks, a
// range past a direct unit's members, a unit whose layout cannot be
// walked) is completed at once, the last two failed (Status 4).
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;
struct physical_request;
struct hal_status_record;

// Maps a read or write of a direct (concatenated) unit.
u32 direct_mapper(logical_request* request, logical_data* unit);

// Copies `blocks` of the request's host data (from the physical request's
// sg_offset) into `buffer`, then XORs them into `target` (copies them
// with no_xor set), counting both moves in `status`. Non-zero when a move
// could not be made.
u32 sg_xor(physical_request* preq, u32 blocks, void* buffer, u8* target, u8 no_xor, u32 spare,
           hal_status_record* status);

// RAID 5+1: the member (the drive or its partner in the other half) a read
// of `drive` goes to; and the copies of a chain's writes for the other half
// (reads are steered), returning how many requests were added.
u8 drive_to_mirror_read(u8 drive, u64 block, u8 update, logical_data* unit);
u32 convert_requests_r5_to_r51(physical_request* first, logical_data* unit, u8 expand);

// Calls of the parity mapper, and degraded reads it served by reading the
// whole row.
extern u32 parity_mapper_requests;
extern u32 parity_degraded_read_optimization_hits;
