// The firmware's memory pools by number: 0 general memory (LPRAM), 1 memory
// shared with the host (SHRAM), 3 transfer buffers (XRRAM).
#pragma once

#include "kernel/types.h"

enum mem_pool : u32 {
  MEM_POOL_LPRAM = 0,
  MEM_POOL_SHRAM = 1,
  MEM_POOL_XRRAM = 3,
};

extern u8* SHRAM_START;
extern u8* XRRAM_start;
extern u32 XRRAM_SZ;

// 0, or the byte-pool creation's failure code.
int MEM_Init(void* first_free);
void* __mem_alloc(u32 pool, u32 wait, u32 size);
void __mem_free(u32 pool, void* address);

// Read-only image layout.
int ROM_layout_initialize(void);
