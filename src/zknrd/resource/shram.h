// Pool 1, SHRAM: the first 8 MiB of the host transfer-buffer region less its
// first 4 KiB, for buffers the drive adapters or the host must reach. Blocks
// are cut first-fit from the top of a free buffer; freed blocks merge with
// their free neighbours; a task that finds no buffer large enough waits in
// the pool's ring.
#pragma once

#include "kernel/types.h"
#include "os/os.h"

struct shram_descriptor {
  shram_descriptor* next;
  u64 start;  // address of the first byte
  u32 size;   // bytes
  u64 end;    // one past the last byte
};
static_assert(sizeof(shram_descriptor) == 32);

constexpr u32 SHRAM_DESCRIPTORS = 4096;
constexpr u32 SHRAM_SIZE = 0x800000;        // the region's share of the pool
constexpr u32 SHRAM_RESERVED = 0x1000;      // the hand-over header's page, never handed out
constexpr u32 SHRAM_HEADER = 8;             // each block begins with its descriptor's address

extern shram_descriptor* SHRAM_FirstDesc;  // the descriptor table
extern shram_descriptor* SHRAM_FreeBuf;    // free buffers, in no order
extern shram_descriptor* SHRAM_FreeDesc;   // spare descriptors
extern OS_spinlock SHRAM_Lock;
extern u32 SHRAM_StallID[8];
extern u32 SHRAM_StallBytes[8];
extern u32 SHRAM_StallFIFO_In;
extern u32 SHRAM_StallFIFO_Out;

void SHRAM_Init(void);
// Waits until a block fits; null only for a size the pool can never hold.
void* SHRAM_Alloc(u32 size);
void SHRAM_Free(void* address);
u32 SHRAM_Avail(void);  // bytes
void SHRAM_Info(void);
