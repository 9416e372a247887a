// What the write cache tells the RAID engine's scheduler and host copy, and
// its once-a-second sizing step.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Sets bit 18 of a flush's request_type when a waiting request needs one of its lines.
void check_flush_prioritization_needed(logical_request* flush);
// Non-zero when the host-side address lies in the read cache.
u32 is_read_cache_addr(u64 address);
// Converts a read-cache address to the controller's address of the same line.
u64 read_cache_controller_address(u64 address);
// Bit 3 of the cache's flags: every elevator dequeue moves one low-priority
// request into the elevator.
constexpr u8 CACHE_FLAG_DRAIN_LOW_PRIORITY = 0x08;
u8 cache_flags(void);
void adjust_vol_max_write_cache_lines(void);
// Non-zero when a mirror or parity mismatch in the unit's range may come
// from data the cache holds dirty (the report of it is then suppressed).
u32 check_inconsistency_expected_due_to_new_dirt(u32 unit, u64 block, u32 count);
