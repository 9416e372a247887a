// Read balancing between the copies of mirrored data (RAID 1, n-way
// mirrors and RAID 5+1): which copy a read goes to, by the drives' loads,
// the position of their heads and a round robin for solid-state drives.
//
// Owns the per-drive balancing state below (drive numbers 0-31, zero at
// load, kept for the life of the module). Called by the mappers with the
// global lock held; the ring of read positions changes under that lock.
#pragma once

#include "kernel/types.h"

struct logical_data;

constexpr u32 BALANCE_DRIVES = 32;
constexpr u32 BALANCE_RING = 32;

extern u64 last_r1_read_block[BALANCE_DRIVES];        // block after the last balanced read
extern u32 lba_list[BALANCE_DRIVES][BALANCE_RING];    // last read starts, (block & 0xFFFFFFFF) >> 5
extern u32 cur_idx[BALANCE_DRIVES];                   // next slot of the ring
extern u32 r1_average_lba[BALANCE_DRIVES];            // sum of the ring: the mean start of the last reads
extern u32 r1_last_accessed[BALANCE_DRIVES];          // the copy the round robin used last

// The data position (in drive_list) of the copy of position j to read.
u32 hdd_load_balance(u32 position, u64 block, u32 count, logical_data* unit);
u32 rr_load_balance(u32 position, logical_data* unit);

// The load of a drive as the balancing counts it: commands sent and queued,
// weighted for solid-state drives.
u32 balance_load(u8 drive);
// Records a read of `block` sent to the drive (its ring and average).
void note_balanced_read(u8 drive, u64 block);
