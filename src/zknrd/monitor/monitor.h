// Monitoring: the black box and the periodic sampling.
#pragma once

#include "kernel/types.h"

#include "monitor/black_box.h"
#include "monitor/sampling.h"

// The monitor-and-performance data (monitor/mp_store.h): start-up, and
// the reading of a drive's block for a target drive (32: every drive of
// the groups the block matches; the requests may be null).
struct logical_request;
struct physical_request;
void mon_perf_init(void);
void read_monitor_data(u32 drive, u32 target, physical_request* request, logical_request* logical);
// The monitoring records of the devices found at start-up.
void device_info_init(void);
// Bit 0: record allocations and frees with log_malloc.
extern u8 malloc_log_enabled;
// operation 1 allocate, 0 free.
void log_malloc(u32 operation, u32 pool, u32 size, u32 reserved, void* address);
