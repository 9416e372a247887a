// Monitoring: the black box and the periodic sampling.
#pragma once

#include "kernel/types.h"

extern void* periodic_sampling_host_address;
void init_bb_sob_data(void);
void bb_sob_put_data(u32 length, const void* text);
void mon_perf_init(void);
// Bit 0: record allocations and frees with log_malloc.
extern u8 malloc_log_enabled;
// operation 1 allocate, 0 free.
void log_malloc(u32 operation, u32 pool, u32 size, u32 reserved, void* address);
