// The loan of the cache's memory to the background task (the expand's
// chunk buffer), the copies between cache memory and firmware memory, and
// the flash-backed cache's brown-out restore mark.
#pragma once

#include "kernel/types.h"

// Stops caching and lends `blocks` 512-byte blocks of the cache's data
// area: the byte offset from cache_mem_start_address (0xFFFFFFFF when
// refused) and, in *size, the blocks granted.
u32 allocate_cache_ram(u32 blocks, u32* size);
// Ends the loan and lays the cache out again.
void free_cache_ram(void);
// Copies `words` u32 words between cache memory and a firmware buffer:
// direction 0 writes the cache, 1 reads it. 0 without backed module memory
// or after a module error; else 1.
u32 local_cache_move(void* cache_address, void* buffer, u32 words, u32 direction);

// A brown-out restore of the flash-backed cache is pending.
extern u8 fbwcflsh_brnout_restore;
void clear_restore_brownout(void);

// Tests: the most blocks a loan grants (all ones: what is asked).
extern u32 cache_lend_grant_limit;

// The backup power allows write caching (the cache's start).
u32 batteries_charged(void);
