// Services of other subsystems that the pools call: the allocation log, the
// console's break check and the deferred free of the CMPLT task. Their owners
// declare them in their own headers once they are built; until then the
// stand-ins in mem_hooks_standin.cpp serve.
#pragma once

#include "kernel/types.h"

// Bit 0: record allocations and frees with log_malloc.
extern u8 malloc_log_enabled;
// operation 1 allocate, 0 free.
void log_malloc(u32 operation, u32 pool, u32 size, u32 reserved, void* address);
// Non-zero when the console user asked to stop a long listing.
int cli_check_break_requested(void);
// Hands a pool-0 block to the CMPLT task to free (for code outside the tasks).
void queue_free_lpram(void* block);
