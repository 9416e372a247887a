// What the RAID levels' regeneration, rebuild and surface operations
// (raid_api slots 3-7) share besides the slots themselves: the block count
// of a drive CDB, the waits of the calling task on its own requests, the
// copy and parity workers the rebuild and surface steps drive, the check of
// the copies of one mirror position, and the rebuild of a parity strip.
//
// Everything here runs in a firmware task that may wait (the ERROR task for
// regeneration, the background task for the workers), with or without the
// global lock held: the waits give it back while they sleep.
#pragma once

#include "kernel/types.h"

struct logical_data;
struct logical_request;
struct physical_request;
struct hal_status_record;

// Blocks of a READ or WRITE CDB by its length (6, 10, 12, 16); 0 otherwise.
u32 get_block_count(const u8* cdb, u8 length);

// Sends the requests of `chain` (linked through next_request, all counted in
// their logical request) and sleeps until the last has completed. False
// once the tasks are told to stop: the chain was not sent, or the stop woke
// the task with requests of it still out, which then stay the adapter's
// (neither read, prepared again nor freed, nor their buffers).
bool regen_send_and_wait(physical_request* chain, u8 check);
// Waits until the DMA operations counted in `status` are done; false when
// one failed.
bool regen_dma_wait(hal_status_record* status);
// XORs (or copies, xor_into false) bytes from source into destination through the DMA/XOR
// engine and waits; false when the engine failed.
bool regen_dma_move(void* source, void* destination, u32 bytes, bool xor_into);

// The drives to read for the members of `drive`'s parity group other than
// itself; false when one of them cannot be read. For RAID 5+1 the group is
// the drive's half, a member that cannot be read stood in for by its mirror
// in the other half.
bool parity_group_others(const logical_data* unit, u8 drive, u8* drives, u32* count);
// RAID 5+1: both copies (the first-half copy, then its mirror) of every
// other position of `drive`'s row that both halves can read; false when
// there is none, or the unit is of another level. A position regenerated
// from its half's XOR is sound only where these say the two halves give
// the same: the XOR of all of them is zero. After a cut write one half's
// row may hold a member's old data beside the parity of its new data, and
// nothing on the drives tells that half from the one that is whole.
bool raid51_row_pairs(const logical_data* unit, u8 drive, u8* drives, u32* count);
// Whether `drive` holds the parity strip of the row of drive block `block`.
// A parity strip made from either half agrees with that half's data, which
// is all there: only data strips need the halves to agree.
bool parity_strip_at(const logical_data* unit, u8 drive, u64 block);

// Zeroes the first sector of the recovery buffer; an engine failure stops
// the firmware (LU_XOR_DMA_ERROR).
constexpr u32 LU_XOR_DMA_ERROR = 22;
void regen_zero_recovery_sector(void);

// Results of the copy and parity workers (0 done).
constexpr u32 WORKER_SOURCE_READ_ERROR = 0x01;  // a drive other than the compare target
constexpr u32 WORKER_TARGET_READ_ERROR = 0x02;  // the compare target
constexpr u32 WORKER_MISMATCH = 0x04;
constexpr u32 WORKER_WRITE_FAILED = 0x08;
constexpr u32 WORKER_STOPPED = 0x10;
// Modes (0 copy or generate; otherwise compare, 3 also finding the mismatch).
constexpr u32 WORKER_COPY = 0;
constexpr u32 WORKER_COMPARE = 1;
constexpr u32 WORKER_COMPARE_FIND = 3;
// Flags: a rebuild step (stops when the target is no longer rebuilding), a surface step.
constexpr u32 WORKER_REBUILD = 0x4000;
constexpr u32 WORKER_SURFACE = 0x1000;

// Copies drive blocks [block, block + count) from source to target, or
// compares the two (mode not 0).
u32 copy_or_compare_drives(u32 unit_number, u8 target, u8 source, u64 block, u32 count, logical_data* unit,
                           u32 mode, u32 flags);
// 0 when the XOR of the drives' blocks [block, block + count) is zero, else
// WORKER_MISMATCH or the read errors (as the compare of the parity worker).
u32 check_drive_set_zero(u32 unit_number, logical_data* unit, const u8* drives, u32 drive_count, u64 block,
                         u32 count);
// Writes target's blocks as the XOR of the other members of its parity
// group (mode 0), or checks that the group's XOR is zero.
u32 generate_or_check_parity(u32 unit_number, u8 target, u8 source, u64 block, u32 count, logical_data* unit,
                             u32 mode, u32 flags);

// A mirror position's range being checked by the surface scan.
struct scan_context {
  u32 unit_number;
  logical_data* unit;
  u64 block;      // drive block
  u32 count;
  u32 result;     // the last worker result
};
// 0 when every copy of the position agrees over the range (mode 1 repairs
// from the first copy, or from a majority of three or more copies).
u32 scan_and_fix_way(u32 position, scan_context* context, u32 mode);

// Rebuilds the parity strip of a failed parity write (operation_type 4).
void regen_parity_strip(physical_request* failed);
// Rebuilds one parity sector of `drive` into the start of the recovery
// buffer, taking data a write in the failed request's chain is about to
// put on a member from that write; the driver status.
u32 regenerate_parity_sector_using_bow(physical_request* failed, logical_data* unit, u8 drive, u64 block);
