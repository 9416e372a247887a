// Pool 3, XRRAM: the transfer-buffer region above SHRAM, handed out in
// 512-byte sectors as data buffers for drive transfers, parity work and
// metadata. A buffer may be shared: it carries a free count, the number of
// XRRAM_Free calls still to come before it returns to the pool. The free
// list is kept sorted by address and freed buffers merge with their
// neighbours.
#pragma once

#include "kernel/types.h"
#include "os/os.h"

struct xrram_descriptor {
  xrram_descriptor* next;
  u64 start;
  u32 size;        // bytes
  u64 end;         // one past the last byte
  u32 free_count;  // frees still to come before the buffer returns
};

constexpr u32 XRRAM_SECTOR = 512;
constexpr u32 XRRAM_BYTES_PER_DESC = 4096;

extern xrram_descriptor* XRRAM_FirstDesc;  // the descriptor table
extern u32 XRRAM_DescCount;
extern xrram_descriptor* XRRAM_FreeBuf;    // free buffers, sorted by address
extern xrram_descriptor* XRRAM_FreeDesc;   // spare descriptors
extern OS_spinlock XRRAM_Lock;
extern u32 XRRAM_StallID[8];
extern u32 XRRAM_StallBytes[8];
extern u32 XRRAM_StallFIFO_In;
extern u32 XRRAM_StallFIFO_Out;
extern u32 alloc_xrram_stall_cnt;  // times an allocation waited

int XRRAM_Init(void);
// Waits until a buffer of the given sectors fits; the buffer is shared by
// free_count users. Call from a task.
void* XRRAM_Alloc(u32 sectors, xrram_descriptor** descriptor, u32 free_count);
void XRRAM_Free(xrram_descriptor* descriptor);
u32 XRRAM_Avail(void);    // free sectors
u32 XRRAM_Largest(void);  // sectors of the largest free buffer
// 1 when the two buffers are the same or their ranges overlap.
u32 overlapping_xfer_buffer(const xrram_descriptor* a, const xrram_descriptor* b);
void XRRAM_Info(void);
void show_xrram_pool(void);
