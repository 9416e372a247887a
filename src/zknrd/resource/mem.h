// The firmware's memory pools by number: 0 general memory (LPRAM), 1 memory
// shared with the host (SHRAM), 3 transfer buffers (XRRAM, reached through
// XRRAM_Alloc and XRRAM_Free; its number names it only in MEM_Avail and
// MEM_Largest). Also the small memory utilities of the same unit.
#pragma once

#include "kernel/types.h"
#include "os/os.h"
#include "resource/rom_layout.h"
#include "resource/shram.h"
#include "resource/xrram.h"

enum mem_pool : u32 {
  MEM_POOL_LPRAM = 0,
  MEM_POOL_SHRAM = 1,
  MEM_POOL_XRRAM = 3,
};

// The transfer-buffer region, set by start-up before MEM_Init: its base,
// XRRAM's base 8 MiB above it, and XRRAM's size.
extern u8* SHRAM_START;
extern u8* XRRAM_start;
extern u32 XRRAM_SZ;

// Pool 0's byte pool.
extern OS_byte_pool System_Memory;
constexpr u32 LPRAM_NOMINAL_SIZE = 0x1FE8000;
extern u32 alloc_mem_stall_cnt;  // pool-0 allocations retried

// 0, or the byte-pool creation's failure code.
int MEM_Init(void* first_free);
// Pool 0 or 1. Pool 0 with wait 0 gives null when no block is free; with
// wait set it retries until one is. Pool 1 always waits.
void* __mem_alloc(u32 pool, u32 wait, u32 size);
void __mem_free(u32 pool, void* address);
void* mem_alloc_aligned(u32 pool, u32 wait, u32 size, u32 alignment);
void mem_free_aligned(u32 pool, void* address);
// Pool 1: free bytes; pool 3: free sectors; others 0.
u32 MEM_Avail(u32 pool);
// Pool 3: sectors of the largest free buffer; pool 1: as MEM_Avail; others 0.
u32 MEM_Largest(u32 pool);
void MEM_Info(void);
void MEM_Move(u32 flag, void* destination, const void* source, u32 count);
void MEM_Move_Test(void);
void MEM_Defrag(void);
void mem_debug_init(void);

// Call-outs of the drive-adapter layer: kind 0 plain memory, 1 DMA-reachable.
void* PAL_CO_AllocMemory(u32 kind, u32 size);
void PAL_CO_FreeMemory(u32 kind, void* address);
void* PAL_CO_MemConvert(void* address);
