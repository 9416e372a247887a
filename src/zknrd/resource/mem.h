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

struct xrram_descriptor;

// 0, or the byte-pool creation's failure code.
int MEM_Init(void* first_free);
void* __mem_alloc(u32 pool, u32 wait, u32 size);
void __mem_free(u32 pool, void* address);
void* mem_alloc_aligned(u32 pool, u32 wait, u32 size, u32 alignment);
void mem_free_aligned(u32 pool, void* address);
int XRRAM_Init(void);
void* XRRAM_Alloc(u32 sectors, xrram_descriptor** descriptor, u32 free_count);
void XRRAM_Free(xrram_descriptor* descriptor);
u32 MEM_Avail(u32 pool);
u32 MEM_Largest(u32 pool);
void MEM_Info(void);
void MEM_Move(u32 flag, void* destination, const void* source, u32 count);
void* PAL_CO_AllocMemory(u32 kind, u32 size);
void PAL_CO_FreeMemory(u32 kind, void* address);

// Read-only image layout.
int ROM_layout_initialize(void);
void* ROM_layout_get_pointer(u32 id);
