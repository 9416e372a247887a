// Stand-in until the memory pools are built: pool 0 only, straight on the
// OS layer's byte pool.
#include "resource/mem.h"

#include "kernel/vmk.h"
#include "os/os.h"

u8* SHRAM_START;
u8* XRRAM_start;
u32 XRRAM_SZ;
static OS_byte_pool System_Memory;

int MEM_Init(void* first_free) { return OS_byte_pool_create(&System_Memory, "MEM_LPRAM", first_free, 0x1FE8000); }

void* __mem_alloc(u32 pool, u32, u32 size) {
  void* p = nullptr;
  if (pool != MEM_POOL_LPRAM || OS_byte_allocate(&System_Memory, &p, size) != 0) return nullptr;
  return p;
}

void __mem_free(u32, void* address) { OS_byte_free(address); }

int ROM_layout_initialize(void) { return 0; }
