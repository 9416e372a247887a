// Monitoring: the black box and the periodic sampling.
#pragma once

#include "kernel/types.h"

extern void* periodic_sampling_host_address;
void init_bb_sob_data(void);
void bb_sob_put_data(u32 length, const void* text);
void mon_perf_init(void);
// Reads the drive's monitor-and-performance data from its reserved area
// (discovery asks for 32 sectors).
void read_monitor_data(u32 drive, u32 sectors, u32 reserved1, u32 reserved2);
// The monitoring records of the devices found at start-up.
void device_info_init(void);
// Bit 0: record allocations and frees with log_malloc.
extern u8 malloc_log_enabled;
// operation 1 allocate, 0 free.
void log_malloc(u32 operation, u32 pool, u32 size, u32 reserved, void* address);
