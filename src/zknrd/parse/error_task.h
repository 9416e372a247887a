// Drive error recovery on the ERROR task, and what it shares with the RAID
// levels' regeneration: the task's own logical request, the physical
// requests set aside for regeneration, the recovery buffers and the
// one-block reads and writes through them.
#pragma once

#include "kernel/types.h"

struct logical_data;
struct logical_request;
struct physical_request;

extern u32 Recover_Events;
// Allocates the task's records and buffers (Init_Task, once).
void error_handling_init(void);
void Error_Task(u32 input);
// (queue_recovery, the completion path's call: parse/host_services.h.)

// Re-sends a copy of `request` in `scratch` once, waits, copies its sense
// and errors back; the copy's driver status.
u32 retry_request(physical_request* request, physical_request* scratch);
// Spins the request's drive up again and identifies it; the request's
// driver_status tells the outcome.
void recover_spin_up_drive(physical_request* request, physical_request* scratch, void* buffer);
// Makes a block permanently unreadable (WRITE LONG with its check) and logs
// it as bad; 0 when it was already known bad, else the status.
u32 mark_bad_permanently(u32 drive, u64 block, logical_request* logical, physical_request* request, void* buffer);
// The console's test of the same: 4 for a drive above 31, an absent drive
// or no transfer memory.
u32 mark_ure(u32 drive, u64 block);
// Rebuilds and rewrites the blocks of the remap record within
// [first, last]; 1 done, 2 the drive must be failed, other values not
// remapped.
u32 remap_listed_sectors(u8 opcode, logical_data* unit, u64 first, u64 last, u32 parity_group);

// Owned by the ERROR task; requests of recover_logical are completed
// without recovery. recover_physical carries the task's retries.
extern logical_request* recover_logical;
extern physical_request* recover_physical;

// Physical requests set aside for regeneration, used one regeneration at a
// time (entry 0 the first of a chain).
constexpr u32 REGEN_REQUEST_COUNT = 32;
extern physical_request* regen_request[REGEN_REQUEST_COUNT];

// Recovery buffers in transfer memory: the regeneration target (1024
// sectors), the read area for the other members (recovery_read_buffer_size
// sectors) and two sectors for single-block work.
constexpr u32 RECOVERY_BUFFER_SECTORS = 1024;
extern void* recovery_buffer_address;
extern void* recovery_read_address;
extern u32 recovery_read_buffer_size;
extern void* recovery_non_xor_buffer;

// One 512-byte block read into the recovery buffer at byte `offset`; with
// an XOR count the block is read into the read area and XOR-ed into the
// recovery buffer at that offset. Returns the driver status.
u32 regen_read_sector(u32 drive, u64 block, u32 offset, u32 xor_count);
// Writes the block at the start of the recovery buffer; the driver status.
u32 regen_write_sector(u32 drive, u64 block);
// 1 with the host memory address of `block`'s data when a host write in
// the chain from `request` covers it on `drive` (32: any drive).
u32 is_block_in_write_sequence(u32 drive, u64 block, physical_request* request, u64* address);
// Takes the stripe lock for a regeneration; 1 when another request holds
// it and the request was put back on the queue.
u32 regen_lock_stripe(physical_request* request, logical_data* unit, u32 locked_out);

